"""What an install puts under its prefix (cmake --install, and the Debian
package under /usr), for the install tests."""
import os

INSTALLED = ["bin/morvane", "bin/zelkin", "share/doc/morvane/CHANGELOG.md", "share/doc/morvane/LICENSE",
             "share/man/man1/morvane.1", "share/man/man1/zelkin.1"]

# Where each installed document comes from in the source tree.
SOURCES = {"share/doc/morvane/CHANGELOG.md": "CHANGELOG.md", "share/doc/morvane/LICENSE": "LICENSE",
           "share/man/man1/morvane.1": "man/morvane.1", "share/man/man1/zelkin.1": "man/zelkin.1"}


def files_under(root):
    """Every file under root, relative to it, sorted."""
    return sorted(os.path.relpath(os.path.join(d, n), root) for d, _, names in os.walk(root) for n in names)
