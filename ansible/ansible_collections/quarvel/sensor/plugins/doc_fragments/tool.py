# -*- coding: utf-8 -*-
# The options that every module of the collection takes: the package
# directory and the tool that works in it.

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    DOCUMENTATION = r"""
options:
  path:
    description:
      - The package directory on the host (the tool's C(-C DIR)), with its version directory, its
        configuration files, its images and the upload marker image.
      - The tool writes its log and its run record in C(ULog/) there.
    type: path
    required: true
  tool:
    description:
      - The C(quarvel-upgrade) program to run.
      - By default the one found on the host's C(PATH).
    type: path
  library:
    description:
      - The upgrade library that the tool loads (its C(--library)).
      - By default the one that the tool finds beside itself.
    type: path
  trusted_key:
    description:
      - A minisign public key file that the tool trusts for this run, besides the keys in
        C(/etc/quarvel-upgrade/trusted-keys/) (its C(--trusted-key)).
      - Given to the tool only when set; a tool without signed packages refuses it as a usage
        error (exit code named C(usage)).
    type: path
notes:
  - The exit codes are read from the tool that runs (C(quarvel-upgrade --json help exit-codes)) and
    reported as C(exit_code), with their names as C(exit_name); a tool that does not print that
    table is refused.
  - The tool's lock on the package directory keeps a second run beside a running one out; that one
    fails with the code named C(package_busy) and touches nothing.
requirements:
  - quarvel-upgrade with C(help exit-codes) on the managed host
"""
