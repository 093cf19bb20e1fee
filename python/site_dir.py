"""Prints where the kesh package goes below PREFIX, relative to it, for the
interpreter that runs this: the site directory that interpreter reads for
that prefix.

    python3 python/site_dir.py PREFIX

Debian's interpreter reads /usr/lib/python3/dist-packages (its deb_system
scheme) and /usr/local/lib/python3.X/dist-packages (its posix_local scheme,
whose base is /usr); any other prefix gets the standard posix_prefix
layout, lib/python3.X/site-packages, which is also where the interpreter's
user scheme puts ~/.local. Each is three levels below the prefix, which the
module's run path relies on (cmake/install.cmake).
"""
import os
import sys
import sysconfig


def site_dir(prefix):
    prefix = os.path.normpath(prefix)
    schemes = sysconfig.get_scheme_names()
    if prefix == "/usr" and "deb_system" in schemes:
        scheme, base = "deb_system", "/usr"
    elif prefix == "/usr/local" and "posix_local" in schemes:
        scheme, base = "posix_local", "/usr"
    else:
        scheme, base = "posix_prefix", prefix
    path = sysconfig.get_path("platlib", scheme, vars={"base": base, "platbase": base})
    return os.path.relpath(path, prefix)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: site_dir.py PREFIX")
    print(site_dir(sys.argv[1]))
