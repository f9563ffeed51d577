// Every declaration of the processing core, for the units that use several
// of its modules; a unit that needs one module includes that module's
// header alone.
#ifndef QUORVANE_CLI_H
#define QUORVANE_CLI_H

#include "calfiles.h"
#include "errors.h"
#include "process_options.h"
#include "product.h"
#include "quicklook_png.h"
#include "scene.h"

#endif
