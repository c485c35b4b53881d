#!/usr/bin/env python3
"""Crash-safety, race and import-speed harness for the store, driven through quillo-cli.

  store_harness.py crash  CLI [--trials N]   kill -9 at a random moment of a write, N times
  store_harness.py race   CLI [--trials N]   writers and readers at once on one store, N times
  store_harness.py import CLI [--accounts N ...]  time one import of N accounts into an empty store

Each mode prints its outcome counts; "torn" (a store that no longer parses) and "lost" (an account that
was reported added, or was there before, missing afterwards) must stay 0. Exit status 1 when they do not.
"""
import argparse
import json
import os
import random
import resource
import signal
import subprocess
import sys
import tempfile
import time

SECRET = "JBSWY3DPEHPK3PXP"


def uri(tag):
    return f"otpauth://totp/Harness:{tag}?secret={SECRET}&issuer=Harness"


def env_for(home):
    env = dict(os.environ)
    env["XDG_DATA_HOME"] = os.path.join(home, "xdg")
    return env


def stored_names(store):
    """The account names in the store; None when the file does not parse (torn)."""
    try:
        with open(store, "rb") as f:
            document = json.loads(f.read().decode("utf-8"))
        return [a["name"] for a in json.loads(document.get("accounts_list_v1", "[]"))]
    except (ValueError, KeyError, TypeError):
        return None


def run(cli, store, args, home, stdin=None):
    return subprocess.run([cli, "--store", store] + args, input=stdin, capture_output=True, env=env_for(home))


def crash(cli, trials):
    counts = {"finished": 0, "killed_unchanged": 0, "killed_committed": 0, "torn": 0, "lost": 0}
    with tempfile.TemporaryDirectory() as home:
        store = os.path.join(home, "data", "vault.json")
        # A store of some size, so that a write takes long enough to be hit.
        seed = "\n".join(uri(f"seed{i}") for i in range(3000)).encode()
        if run(cli, store, ["add", "-"], home, seed).returncode != 0:
            sys.exit("could not seed the store")
        # Kill anywhere from the start to a little past the usual end of an uninterrupted add.
        durations = []
        for i in range(5):
            started = time.monotonic()
            run(cli, store, ["add", uri(f"calibrate{i}")], home)
            durations.append(time.monotonic() - started)
        window = sorted(durations)[2] * 1.3
        # Every trial starts from the same store, so that trials cost the same however many run.
        with open(store, "rb") as f:
            seeded = f.read()
        seed_names = stored_names(store)
        for trial in range(trials):
            if trial and trial % 100 == 0:
                print(f"  after {trial} trials: {counts}", flush=True)
            restored = store + ".harness"
            with open(restored, "wb") as f:
                f.write(seeded)
            os.replace(restored, store)
            before = seed_names
            batch = [f"t{trial}-{i}" for i in range(50)]
            text = "\n".join(uri(name) for name in batch).encode()
            process = subprocess.Popen([cli, "--store", store, "add", "-"], stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env_for(home))
            process.stdin.write(text)
            process.stdin.close()
            time.sleep(random.uniform(0, window))
            try:
                process.send_signal(signal.SIGKILL)
            except ProcessLookupError:
                pass
            status = process.wait()
            after = stored_names(store)
            if after is None:
                counts["torn"] += 1
                continue
            after = set(after)
            if any(name not in after for name in before):
                counts["lost"] += 1
            if status == 0:
                counts["finished"] += 1
                if any(name not in after for name in batch):
                    counts["lost"] += 1
            elif all(name in after for name in batch):
                counts["killed_committed"] += 1
            elif not any(name in after for name in batch):
                counts["killed_unchanged"] += 1
            else:
                counts["torn"] += 1  # half an add: not all-or-nothing
    return counts


def race(cli, trials, writers=3, readers=3):
    counts = {"writes_ok": 0, "writes_refused": 0, "writes_failed": 0, "reads_ok": 0, "reads_failed": 0,
              "torn": 0, "lost": 0}
    with tempfile.TemporaryDirectory() as home:
        store = os.path.join(home, "data", "vault.json")
        committed = []
        for trial in range(trials):
            if trial and trial % 100 == 0:
                print(f"  after {trial} trials: {counts}", flush=True)
            if trial % 100 == 0 and os.path.exists(store):
                os.remove(store)  # a missing store now and then: creation races too
                committed = []
            procs = []
            for i in range(max(writers, readers)):
                if i < readers:
                    procs.append(("r", None, subprocess.Popen([cli, "--store", store, "list", "--json"],
                                                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                                              env=env_for(home))))
                if i < writers:
                    name = f"r{trial}-{i}"
                    procs.append(("w", name, subprocess.Popen([cli, "--store", store, "add", uri(name)],
                                                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                                              env=env_for(home))))
            for kind, name, process in procs:
                out, err = process.communicate()
                if kind == "w":
                    if process.returncode == 0:
                        counts["writes_ok"] += 1
                        committed.append(name)
                    elif "另一个进程".encode() in err:
                        counts["writes_refused"] += 1
                    else:
                        counts["writes_failed"] += 1
                else:
                    try:
                        ok = process.returncode == 0 and isinstance(json.loads(out.decode()), list)
                    except ValueError:
                        ok = False
                    counts["reads_ok" if ok else "reads_failed"] += 1
            after = stored_names(store)
            if after is None:
                counts["torn"] += 1
                os.remove(store)
                committed = []
                continue
            after = set(after)
            missing = [name for name in committed if name not in after]
            if missing:
                counts["lost"] += len(missing)
                committed = [name for name in committed if name in after]
    return counts


def import_bench(cli, sizes):
    results = {}
    with tempfile.TemporaryDirectory() as home:
        for n in sizes:
            source = os.path.join(home, f"import-{n}.json")
            accounts = [{"id": f"id-{i}", "name": f"user{i}", "issuer": "Bench", "secret": SECRET,
                         "algorithm": "SHA1", "digits": 6, "period": 30} for i in range(n)]
            with open(source, "w") as f:
                json.dump({"format": "tessaro.accounts", "version": 1, "accounts": accounts}, f, indent=2)
            store = os.path.join(home, f"store-{n}", "vault.json")
            start = time.monotonic()
            usage = resource.getrusage(resource.RUSAGE_CHILDREN)
            result = run(cli, store, ["import", source], home)
            elapsed = time.monotonic() - start
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu = (after.ru_utime - usage.ru_utime) + (after.ru_stime - usage.ru_stime)
            if result.returncode != 0:
                sys.exit(f"import of {n} failed: {result.stderr.decode()}")
            names = stored_names(store)
            results[n] = {"seconds": round(elapsed, 3), "cpu": round(cpu, 3), "stored": len(names or []),
                          "store_bytes": os.path.getsize(store)}
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["crash", "race", "import"])
    parser.add_argument("cli")
    parser.add_argument("--trials", type=int, default=1000)
    parser.add_argument("--accounts", type=int, nargs="*", default=[1000, 10000])
    args = parser.parse_args()
    cli = os.path.abspath(args.cli)
    if args.mode == "import":
        for n, figures in import_bench(cli, args.accounts).items():
            print(f"import {n} accounts: {figures['seconds']} s wall, {figures['cpu']} s CPU, "
                  f"{figures['stored']} stored, "
                  f"store {figures['store_bytes']} bytes")
        return 0
    started = time.monotonic()
    counts = crash(cli, args.trials) if args.mode == "crash" else race(cli, args.trials)
    print(f"{args.mode}: {args.trials} trials in {time.monotonic() - started:.1f} s")
    for key, value in counts.items():
        print(f"  {key}: {value}")
    return 1 if counts["torn"] or counts["lost"] else 0


if __name__ == "__main__":
    sys.exit(main())
