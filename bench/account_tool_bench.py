#!/usr/bin/env python3
"""Times QuorlenAccount as a whole process against the local control plane of the test suite.

Figures (medians over --runs):
  start-up      process start to the first reply (a "refresh" without a client: no network)
  login         one "login" line to its reply: login, profile, node list, routing policy
  curl, one     the same four requests in one curl process (one connection, --next)
  curl, four    the same four requests as four curl processes, one after another
  peak memory   the tool's maximum resident set size (VmHWM) over a process that ran every
                login, and its private resident memory (not shared library pages) after them

Usage: bench/account_tool_bench.py [--build DIR] [--runs N]
DIR is a configured build folder (default build/release); its QuorlenAccount and
QuorlenDevControlPlane are built first when missing.
"""

import argparse
import hashlib
import hmac
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def ensure_built(build):
    tool = os.path.join(build, "QuorlenAccount")
    server = os.path.join(build, "Tests", "QuorlenDevControlPlane")
    if not (os.path.exists(tool) and os.path.exists(server)):
        if not os.path.exists(os.path.join(build, "build.ninja")):
            subprocess.run([os.path.join(ROOT, "scripts", "build"), "release"], check=True)
        subprocess.run(["cmake", "--build", build, "--target", "QuorlenAccount", "QuorlenDevControlPlane"], check=True)
    return tool, server


def start_control_plane(server):
    """Starts the local control plane; it prints one JSON line describing itself and serves until
    its standard input closes."""
    process = subprocess.Popen([server], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if not line:
        process.stdin.close()
        process.wait()
        raise SystemExit("the control plane did not start (status %s)" % process.returncode)
    return process, json.loads(line)


def peak_resident_kib(process):
    """The process's peak resident set size so far, in KiB. Read from the live process: the
    rusage of a waited child would also count the memory of the parent it was forked from."""
    with open("/proc/%d/status" % process.pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise SystemExit("no VmHWM for the tool")


def private_resident_kib(process):
    """Resident memory that belongs to the process alone (not shared library pages), in KiB."""
    total = 0
    with open("/proc/%d/smaps_rollup" % process.pid) as rollup:
        for line in rollup:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    return total


def login_line(plane):
    return json.dumps({"action": "login", "origin": plane["origin"], "email": plane["email"],
                       "password": plane["password"], "nodes_hmac_secret": plane["nodes_hmac_secret"],
                       "policy_hmac_secret": plane["policy_hmac_secret"]}) + "\n"


def measure_start_up(tool, environment, runs):
    times, peaks = [], []
    for _ in range(runs):
        start = time.perf_counter()
        process = subprocess.Popen([tool], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=environment)
        process.stdin.write(b'{"action":"refresh"}\n')
        process.stdin.flush()
        reply = process.stdout.readline()
        times.append(time.perf_counter() - start)
        peaks.append(peak_resident_kib(process))
        process.stdin.close()
        process.stdout.close()
        process.wait()
        if b'"ok":false' not in reply:
            raise SystemExit("unexpected start-up reply: %r" % reply)
    return times, max(peaks)


def measure_logins(tool, environment, plane, runs):
    process = subprocess.Popen([tool], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=environment)
    line = login_line(plane).encode()
    times = []
    for _ in range(runs + 1):
        start = time.perf_counter()
        process.stdin.write(line)
        process.stdin.flush()
        reply = process.stdout.readline()
        times.append(time.perf_counter() - start)
        if not reply.startswith(b'{"ok":true'):
            raise SystemExit("login failed: %r" % reply[:300])
    peak = peak_resident_kib(process)
    private = private_resident_kib(process)
    process.stdin.close()
    process.stdout.close()
    process.wait()
    return times[1:], peak, private  # the first login also pays for loading the libraries' lazy state


def signed_headers(method, target, secret):
    timestamp = str(int(time.time()))
    nonce = str(uuid.uuid4())
    canonical = "\n".join([method, target, timestamp, nonce, hashlib.sha256(b"").hexdigest()])
    signature = hmac.new(secret.encode(), canonical.encode(), hashlib.sha256).hexdigest()
    return ["-H", "X-Timestamp: " + timestamp, "-H", "X-Nonce: " + nonce, "-H", "X-Signature: " + signature]


def curl_requests(plane, token):
    """The four requests of a login with its refresh, as curl option lists."""
    origin = plane["origin"]
    common = ["--cacert", plane["ca_file"], "-s", "-o", "/dev/null", "-H", "Accept: application/json",
              "-H", "User-Agent: Quorlen-Linux/0.2"]
    body = json.dumps({"device_name": "Quorlen", "email": plane["email"], "password": plane["password"]},
                      sort_keys=True, separators=(",", ":"))
    bearer = ["-H", "Authorization: Bearer " + token]
    return [
        common + ["-X", "POST", "-H", "Content-Type: application/json", "--data", body, origin + "/api/v1/auth/login"],
        common + bearer + [origin + "/api/v1/me"],
        common + bearer + signed_headers("GET", "/api/v1/nodes", plane["nodes_hmac_secret"])
        + [origin + "/api/v1/nodes"],
        common + bearer + signed_headers("GET", "/api/v1/routing/policy", plane["policy_hmac_secret"])
        + [origin + "/api/v1/routing/policy"],
    ]


def fetch_token(plane):
    body = json.dumps({"email": plane["email"], "password": plane["password"]})
    answer = subprocess.run(["curl", "-s", "--cacert", plane["ca_file"], "-X", "POST", "-H",
                             "Content-Type: application/json", "--data", body,
                             plane["origin"] + "/api/v1/auth/login"], check=True, capture_output=True, text=True)
    return json.loads(answer.stdout)["access_token"]


def measure_curl(plane, runs):
    token = fetch_token(plane)
    one, four = [], []
    for _ in range(runs):
        requests = curl_requests(plane, token)
        chained = ["curl"] + requests[0]
        for request in requests[1:]:
            chained += ["--next"] + request
        start = time.perf_counter()
        subprocess.run(chained, check=True)
        one.append(time.perf_counter() - start)

        requests = curl_requests(plane, token)
        start = time.perf_counter()
        for request in requests:
            subprocess.run(["curl"] + request, check=True)
        four.append(time.perf_counter() - start)
    return one, four


def milliseconds(values):
    return "%.1f ms" % (statistics.median(values) * 1000)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--runs", type=int, default=20)
    options = parser.parse_args()

    tool, server = ensure_built(os.path.abspath(options.build))
    plane_process, plane = start_control_plane(server)
    try:
        with tempfile.TemporaryDirectory() as data:
            environment = dict(os.environ, SSL_CERT_FILE=plane["ca_file"], XDG_DATA_HOME=data)
            start_up, start_up_peak = measure_start_up(tool, environment, options.runs)
            logins, login_peak, login_private = measure_logins(tool, environment, plane, options.runs)
            curl_one, curl_four = measure_curl(plane, options.runs)
    finally:
        plane_process.stdin.close()
        plane_process.wait()

    login = statistics.median(logins)
    single = statistics.median(curl_one)
    rows = [
        ("tool start-up to first reply", milliseconds(start_up), "< 20 ms"),
        ("tool login with its refresh (4 requests)", milliseconds(logins), "<= 1.2 x curl, one process"),
        ("curl, one process, one connection", milliseconds(curl_one), ""),
        ("curl, four processes", milliseconds(curl_four), ""),
        ("tool login / curl one process", "%.2f" % (login / single), "<= 1.20"),
        ("tool peak memory (RSS), start-up only", "%.1f MiB" % (start_up_peak / 1024.0), ""),
        ("tool peak memory (RSS), %d logins" % (options.runs + 1), "%.1f MiB" % (login_peak / 1024.0), "< 16 MiB"),
        ("tool private memory after them", "%.1f MiB" % (login_private / 1024.0), ""),
    ]
    print("| figure | median of %d | goal |" % options.runs)
    print("|---|---|---|")
    for name, value, goal in rows:
        print("| %s | %s | %s |" % (name, value, goal))
    return 0


if __name__ == "__main__":
    sys.exit(main())
