#!/usr/bin/python3
"""CPU time to compile chosen sources of a build folder with chosen optimisation and debug flags.

  python3 bench/compile-time.py BUILD_DIR "FLAGS" SOURCE [SOURCE ...]
  python3 bench/compile-time.py build "-O2 -g" tests/cli/CliTest.cpp app/vault/VaultRepository.cpp

Each source is compiled once, as compile_commands.json says, without ccache and without the command's own -O and
-g options, with FLAGS added, into /dev/null. CPU time (user + system) is printed per source and in all: it
moves far less than wall time when the machine is busy. Compare two FLAGS on the same sources.
"""
import json
import os
import resource
import shlex
import subprocess
import sys


def main():
    build, flags, sources = sys.argv[1], sys.argv[2].split(), sys.argv[3:]
    with open(os.path.join(build, 'compile_commands.json'), encoding='utf-8') as f:
        commands = json.load(f)
    total = 0.0
    for source in sources:
        entry = next((e for e in commands if e['file'].endswith('/' + source)), None)
        if entry is None:
            sys.exit(f'{source} is not in {build}/compile_commands.json')
        args = shlex.split(entry['command'])
        if os.path.basename(args[0]) == 'ccache':
            args = args[1:]
        kept, skip = [], False
        for arg in args:
            if skip:
                skip = False
            elif arg == '-o':
                skip = True
            elif not (arg.startswith('-O') or arg.startswith('-g')):
                kept.append(arg)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(kept[:1] + flags + kept[1:] + ['-o', os.devnull], cwd=entry['directory'], check=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        seconds = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        total += seconds
        print(f'{source}: {seconds:.1f} s')
    print(f'all {len(sources)} with {" ".join(flags)}: {total:.1f} s CPU')


if __name__ == '__main__':
    main()
