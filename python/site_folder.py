"""Prints the folder under PREFIX where this interpreter finds packages.

    python3 site_folder.py PREFIX

A virtual environment (PREFIX holds pyvenv.cfg) has lib/pythonX.Y/site-packages.
Otherwise the interpreter's own site folders are searched for one under PREFIX,
the one nearest to it first (for Debian's python3 and PREFIX=/usr/local:
/usr/local/lib/python3.X/dist-packages); failing
that, PREFIX/lib/pythonX.Y/site-packages, which then has to be on PYTHONPATH.
Used by cmake --install.
"""

import os
import site
import sys


def site_folder(prefix: str) -> str:
    prefix = os.path.abspath(prefix)
    version = "python%d.%d" % sys.version_info[:2]
    fallback = os.path.join(prefix, "lib", version, "site-packages")
    if os.path.exists(os.path.join(prefix, "pyvenv.cfg")):
        return fallback
    under = []
    for folder in site.getsitepackages():
        relative = os.path.relpath(os.path.abspath(folder), prefix)
        if not relative.startswith(os.pardir) and relative != os.curdir:
            under.append((len(relative.split(os.sep)), folder))
    return min(under)[1] if under else fallback


if __name__ == "__main__":
    print(site_folder(sys.argv[1]))
