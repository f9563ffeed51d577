"""Satpy reader class of both quorvane readers: one Scene, one pass.

Satpy joins every file of a Scene into one swath.  Products (or scenes)
of consecutive granules of a pass join correctly, in time order; files of
different passes would make one swath of passes hours or days apart, so
they are refused here with the way to load them apart (MultiScene, or
satpy.readers.group_files, which group by the time in the file name).
"""

import datetime

from satpy.readers.yaml_reader import FileYAMLReader

# A gap longer than this between the end of one file and the start of the
# next makes them different passes: a pass over a station lasts about
# 15 minutes, passes follow each other about 100 minutes apart, and the
# granules of one pass are seconds apart.
MAX_GAP = datetime.timedelta(minutes=5)


class PassYAMLReader(FileYAMLReader):
    """FileYAMLReader whose files must all be granules of one pass."""

    def create_filehandlers(self, filenames, fh_kwargs=None):
        created = super().create_filehandlers(filenames, fh_kwargs=fh_kwargs)
        handlers = sorted((fh for fhs in self.file_handlers.values() for fh in fhs),
                          key=lambda fh: fh.start_time)
        for a, b in zip(handlers, handlers[1:]):
            if b.start_time - a.end_time > MAX_GAP:
                raise ValueError(
                    f"reader {self.info['name']}: {a.filename} ({a.start_time:%Y-%m-%d %H:%M}) and "
                    f"{b.filename} ({b.start_time:%Y-%m-%d %H:%M}) are different passes; one Scene "
                    "holds one pass: load each with MultiScene.from_files(files, "
                    f"reader='{self.info['name']}') or satpy.readers.group_files")
        return created
