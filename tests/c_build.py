"""Builds the C programs of tests/c_sources against the running interpreter: extension
modules, and programs that embed the interpreter."""

from __future__ import annotations

import os
import shlex
import subprocess
import sysconfig

SOURCES_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "c_sources")
BUILD_SECONDS = 60


def _compile(source, output, flags):
    command = [
        *shlex.split(sysconfig.get_config_var("CC")),
        "-I",
        sysconfig.get_paths()["include"],
        os.path.join(SOURCES_DIR, source),
        "-o",
        output,
        *flags,
    ]
    completed = subprocess.run(command, capture_output=True, text=True, timeout=BUILD_SECONDS)
    assert completed.returncode == 0, f"{' '.join(command)}\n{completed.stderr}"
    return output


def build_extension(name, folder):
    """Builds tests/c_sources/<name>.c as the extension module ``name`` in ``folder``."""
    output = os.path.join(folder, name + sysconfig.get_config_var("EXT_SUFFIX"))
    return _compile(name + ".c", output, ["-shared", "-fPIC"])


def build_embedding_program(name, folder):
    """Builds tests/c_sources/<name>.c as a program linked to the interpreter's library."""
    library_dir = sysconfig.get_config_var("LIBDIR")
    flags = [f"-L{library_dir}", f"-Wl,-rpath,{library_dir}", f"-lpython{sysconfig.get_config_var('VERSION')}"]
    return _compile(name + ".c", os.path.join(folder, name), [*flags, "-lm", "-ldl"])
