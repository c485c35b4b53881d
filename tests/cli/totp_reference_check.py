#!/usr/bin/env python3
"""Checks `quillo-cli code --at T --json` against a TOTP computed here with hmac, hashlib and base64 only."""
import base64
import hashlib
import hmac
import json
import os
import struct
import subprocess
import sys
import tempfile
import urllib.parse

CLI = sys.argv[1]
HASHES = {"SHA1": hashlib.sha1, "SHA256": hashlib.sha256, "SHA512": hashlib.sha512}
TIMES = [0, 59, 1111111109, 1234567890, 1700000029, 1700000030, 2000000000, 20000000000]


def reference_code(key: bytes, algorithm: str, digits: int, period: int, now: int) -> str:
    mac = hmac.new(key, struct.pack(">Q", now // period), HASHES[algorithm]).digest()
    offset = mac[-1] & 0x0F
    number = struct.unpack(">I", mac[offset:offset + 4])[0] & 0x7FFFFFFF
    return str(number % 10 ** digits).zfill(digits)


def run(store: str, *args: str) -> str:
    result = subprocess.run([CLI, "--store", store, *args], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"quillo-cli {' '.join(args[:1])} failed with {result.returncode}: {result.stderr}")
    return result.stdout


def main() -> None:
    with tempfile.TemporaryDirectory() as directory:
        store = os.path.join(directory, "vault.json")
        expected = {}  # issuer -> (key, algorithm, digits, period)
        for algorithm in HASHES:
            for digits in (6, 8):
                for period in (30, 60):
                    key = os.urandom({"SHA1": 20, "SHA256": 32, "SHA512": 64}[algorithm])
                    secret = base64.b32encode(key).decode().rstrip("=")
                    issuer = f"{algorithm}-{digits}-{period}"
                    query = urllib.parse.urlencode(
                        {"secret": secret, "issuer": issuer, "algorithm": algorithm, "digits": digits,
                         "period": period})
                    run(store, "add", f"otpauth://totp/{issuer}:user?{query}")
                    expected[issuer] = (key, algorithm, digits, period)

        checked = 0
        for now in TIMES:
            rows = json.loads(run(store, "code", "--at", str(now), "--json"))
            if len(rows) != len(expected):
                sys.exit(f"expected {len(expected)} codes at {now}, got {len(rows)}")
            for row in rows:
                key, algorithm, digits, period = expected[row["issuer"]]
                want = reference_code(key, algorithm, digits, period, now)
                if row["code"] != want:
                    sys.exit(f"{row['issuer']} at {now}: quillo-cli {row['code']}, reference {want}")
                if row["remaining"] != period - now % period:
                    sys.exit(f"{row['issuer']} at {now}: remaining {row['remaining']}")
                checked += 1
        print(f"{checked} codes agree with the reference implementation")


if __name__ == "__main__":
    main()
