/* A C program of the processing core, built against the installed
 * quorvane_l1b.h alone: prints the core's version, checks that a run
 * without a scene is refused as the program refuses it, and, given
 * SCENE LEGACY_CAL OUT, processes the scene with the installed band table. */
#include <quorvane_l1b.h>

#include <stdio.h>
#include <string.h>

static int progress(void *user, int done, int total)
{
    (void)user;
    return done < 1 || done > total;
}

int main(int argc, char **argv)
{
    quorvane_l1b_options o;
    char message[1024];
    quorvane_l1b_summary s;
    int st;
    printf("core %s\n", quorvane_l1b_version());
    quorvane_l1b_options_init(&o);
    if (quorvane_l1b_check_options(&o, message, sizeof message) != QUORVANE_L1B_USAGE ||
        strcmp(message, "process needs exactly one SCENE") != 0) {
        fprintf(stderr, "unexpected check: %s\n", message);
        return 1;
    }
    if (argc != 4) return 0;
    o.scene = argv[1];
    o.cal = argv[2];
    o.out = argv[3];
    o.quiet = 1;
    st = quorvane_l1b_process(&o, progress, NULL, NULL, &s, message, sizeof message);
    if (st != 0) {
        fprintf(stderr, "status %d (%s): %s\n", st, quorvane_l1b_status_text(st), message);
        return 1;
    }
    printf("processed %d scans of %d pixels\n", s.nscans, s.npix);
    return 0;
}
