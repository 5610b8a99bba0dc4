"""Runs a command inside the parts of a systemd unit's sandbox that a test can set up
without systemd as process 1: the unit's system call filter, address families and
write-xor-execute rule (through seccomp), and an unprivileged user that keeps only the
unit's ambient capabilities (through setpriv).

    /usr/bin/python3 unit_sandbox.py deploy/systemd/velquor.service build/src/velquor gateway ...

The command keeps the process id (every step is an exec), so signals reach it directly.
A system call outside the unit's allow list kills the process with SIGSYS, where the unit
answers EPERM: a test then fails on any such call instead of missing a handled error.
Not reproduced here: the unit's mount namespace (ProtectSystem=, PrivateTmp=, ...) and
namespace restrictions.
"""

import errno
import functools
import os
import subprocess
import sys

NOBODY = 65534
AF_UNIX, AF_INET, AF_INET6 = 1, 2, 10
PROT_WRITE, PROT_EXEC = 0x2, 0x4


def service_settings(unit_path):
    """The [Service] section as {key: [values in order]}."""
    settings, section = {}, None
    for raw in open(unit_path, encoding="utf-8"):
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        if section == "Service" and "=" in line:
            key, value = line.split("=", 1)
            settings.setdefault(key.strip(), []).append(value.strip())
    return settings


@functools.lru_cache(None)
def syscall_sets():
    """systemd's named system call sets, {"@name": {calls and nested "@sets"}}."""
    out = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager"], capture_output=True, text=True,
                         check=True).stdout
    sets, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = sets.setdefault(line.strip(), set())
        elif line.startswith(" ") and current is not None and not line.strip().startswith("#"):
            current.add(line.strip())
        elif not line.strip():
            current = None
    return sets


def expand(name, sets):
    if not name.startswith("@"):
        return {name}
    out = set()
    for member in sets[name]:
        out |= expand(member, sets)
    return out


def allowed_syscalls(filters):
    """The allow list that SystemCallFilter= lines give, in systemd's reading: the first
    line sets an allow list (plus the always-permitted @default), later "~" lines take
    calls out of it."""
    sets = syscall_sets()
    if not filters or filters[0].startswith("~"):
        raise ValueError("the unit has no system call allow list")
    allowed = expand("@default", sets)
    for entry in filters:
        deny = entry.startswith("~")
        names = set()
        for word in entry.lstrip("~").split():
            names |= expand(word.split(":")[0], sets)
        allowed = allowed - names if deny else allowed | names
    return allowed


def load_filter(settings):
    import seccomp

    families = {"AF_UNIX": AF_UNIX, "AF_INET": AF_INET, "AF_INET6": AF_INET6}
    allowed_families = {families[f] for value in settings.get("RestrictAddressFamilies", []) for f in value.split()}
    wx = settings.get("MemoryDenyWriteExecute", ["no"])[-1] == "yes"

    f = seccomp.SyscallFilter(defaction=seccomp.KILL_PROCESS)
    conditional = {"socket"} if allowed_families else set()
    if wx:
        conditional |= {"mmap", "mprotect", "pkey_mprotect"}
    for name in sorted(allowed_syscalls(settings["SystemCallFilter"]) - conditional):
        try:
            f.add_rule(seccomp.ALLOW, name)
        except (RuntimeError, ValueError):
            pass  # a call that this architecture does not have
    if allowed_families:
        refused = seccomp.ERRNO(errno.EAFNOSUPPORT)
        for family in range(max(allowed_families) + 1):
            action = seccomp.ALLOW if family in allowed_families else refused
            f.add_rule(action, "socket", seccomp.Arg(0, seccomp.EQ, family))
        f.add_rule(refused, "socket", seccomp.Arg(0, seccomp.GT, max(allowed_families)))
    if wx:
        both = PROT_WRITE | PROT_EXEC
        for prot in (0, PROT_WRITE, PROT_EXEC):
            f.add_rule(seccomp.ALLOW, "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, both, prot))
        f.add_rule(seccomp.ERRNO(errno.EPERM), "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, both, both))
        for call in ("mprotect", "pkey_mprotect"):
            f.add_rule(seccomp.ALLOW, call, seccomp.Arg(2, seccomp.MASKED_EQ, PROT_EXEC, 0))
            f.add_rule(seccomp.ERRNO(errno.EPERM), call, seccomp.Arg(2, seccomp.MASKED_EQ, PROT_EXEC, PROT_EXEC))
    f.load()


def main(argv):
    dropped = argv[:1] == ["--dropped"]
    unit, command = (argv[1], argv[2:]) if dropped else (argv[0], argv[1:])
    settings = service_settings(unit)
    if not dropped and os.getuid() == 0:
        def caps(key):
            names = [c.lower().removeprefix("cap_") for v in settings.get(key, []) for c in v.split()]
            return ",".join(["-all"] + ["+" + n for n in names])
        ambient = caps("AmbientCapabilities")
        os.execv("/usr/bin/setpriv", [
            "setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--no-new-privs",
            f"--inh-caps={ambient}", f"--ambient-caps={ambient}", f"--bounding-set={caps('CapabilityBoundingSet')}", "--",
            sys.executable, os.path.abspath(__file__), "--dropped", unit, *command])
    load_filter(settings)
    os.execv(command[0], command)


if __name__ == "__main__":
    main(sys.argv[1:])
