"""Writing a result so that its name appears only once it is complete."""

import os


def write_atomic(path, writer):
    """Calls writer with a temporary name in path's folder, then renames the
    temporary to path; the temporary is removed if anything fails."""
    folder = os.path.dirname(path) or "."
    tmp = os.path.join(folder, ".%s.tmp%d" % (os.path.basename(path), os.getpid()))
    try:
        writer(tmp)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def write_text(path, text):
    """Writes text (UTF-8) to path through a temporary name."""
    def writer(tmp):
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
    write_atomic(path, writer)
