# SPDX-License-Identifier: ISC
"""Generated cases, the tool and the judge: runs each case, tallies the
verdicts by family and prints each disagreement in a form to replay.
scripts/differential.sh is its front."""

import argparse
import json
import multiprocessing
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile

import build
import certs
import judge
import serve
import servers
import settings

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAMILIES = ("certs", "servers", "settings")


def tls_library():
    """The TLS library libldap uses here, as the system's ldapsearch links it."""
    ldd = subprocess.run(["ldd", shutil.which("ldapsearch")], capture_output=True, text=True).stdout
    return "gnutls" if "libgnutls" in ldd else "openssl"


def read_known(path):
    known = {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                signature, _, why = line.partition("\t")
                known[signature] = why
    return known


def verdict_of(problems, atoms, known):
    """Known only when every problem of the case is a known one."""
    if not problems:
        return "pass"
    return "known" if all(a in known for a in atoms) else "disagree"


def signature(family, tls, facts, problems, leaf_cn):
    where = []
    for c, subjects in sorted(facts.get("faults", {}).items()):
        leaf = all(judge.cn(s) == leaf_cn for s in subjects)
        where.append(f"{c}@{'-' if not subjects else 'leaf' if leaf else 'ca'}")
    return f"{family}|{tls}|{','.join(problems)}|{','.join(where)}"


def run_both(opts, uri, env, stop):
    """The tool and ldapsearch on uri, then the server stopped."""
    try:
        q = subprocess.run([opts["quorvel"], "-h", uri], env=env, capture_output=True, text=True,
                           errors="replace", timeout=60)
        return q, judge.ldapsearch(uri, env)
    finally:
        stop()


def run_case(job):
    """One case, whatever it raises: a worker's exception would stall the pool."""
    try:
        return try_case(job)
    except Exception as e:
        return {"case": job[2], "family": job[1], "mutation": "?", "dir": "",
                "verdict": "error", "why": repr(e)}


def try_case(job):
    opts, family, number = job
    rng = random.Random(f"{opts['seed']}:{family}:{number}")
    case_dir = tempfile.mkdtemp(prefix=f"differential-{number}-", dir=opts["scratch"])
    if family == "servers":
        return server_case(opts, rng, number, case_dir)
    if family == "settings":
        return settings_case(opts, rng, number, case_dir)
    chain, what = certs.draw(rng)
    result = {"case": number, "family": family, "mutation": what, "dir": case_dir}
    try:
        env = build.build(chain, case_dir)
    except Exception as e:  # a case the builder cannot make is no case
        return dict(result, verdict="skip", why=f"not made: {e!r}")
    try:
        port, stop = serve.start(os.path.join(case_dir, "sent.pem"),
                                 os.path.join(case_dir, "server.key"), opts["backend"])
    except Exception as e:
        return dict(result, verdict="skip", why=f"not served: {e!r}")
    env = dict(env, PATH="/usr/bin:/bin", HOME=case_dir)
    uri = f"ldaps://{chain['host']}:{port}"
    q, search = run_both(opts, uri, env, stop)
    trusted = os.path.join(case_dir, "trusted.pem")
    unread = ("der", "pkcs7", "pkcs7-der", "none") + (("dir-unhashed",)
                                                      if opts["tls"] == "openssl" else ())
    if chain["trust"][0] in unread or not chain["trust"][1]:
        # what libldap could not read (OpenSSL finds a directory's CAs by
        # their hash links alone), or was not given, trusts nothing of ours
        trusted = os.path.join(case_dir, "other.pem")
    files = {"sent": os.path.join(case_dir, "sent.pem"), "trusted": trusted}
    # the server's own certificate, whatever its name became
    leaf_cn = next((v for o, v, _ in chain["certs"]["leaf"]["subject"]
                    if o == certs.NameOID.COMMON_NAME), "")
    facts, problems = judge.judge(opts["tls"], files, (q.returncode, q.stdout, q.stderr), search,
                                  leaf_cn)
    sig = signature(family, opts["tls"], facts, problems, leaf_cn)
    verdict = verdict_of(problems, [f"{family}|{opts['tls']}|{p}" for p in problems],
                         opts["known"])
    result.update(verdict=verdict, signature=sig, facts=facts, tool=q.stderr.strip(),
                  env={k: v for k, v in env.items() if k.startswith("LDAP")}, uri=uri)
    if not opts["keep"]:
        shutil.rmtree(case_dir, ignore_errors=True)
    return result


def server_case(opts, rng, number, case_dir):
    case, what = servers.draw(rng)
    uri, stop = servers.start(case, case_dir, opts["backend"])
    # bounds on libldap's waits, so that a silent server ends the run
    env = {"PATH": "/usr/bin:/bin", "HOME": case_dir, "LDAPTIMEOUT": "2",
           "LDAPNETWORK_TIMEOUT": "2"}
    if case["tls"]:
        env["LDAPTLS_CACERT"] = os.path.join(case_dir, "trusted.pem")
    q, search = run_both(opts, uri, env, stop)
    facts, problems = judge.judge_server(case, (q.returncode, q.stdout, q.stderr), search)
    where = f"servers|{opts['tls']}|{what.split(':')[0]}|{case['action']}|{case['phase']}"
    return judged(opts, where, number, what, case_dir, facts, problems, q, env, uri)


def judged(opts, where, number, what, case_dir, facts, problems, q, env, uri):
    """A case's verdict from its problems, each known under where|problem."""
    sig = f"{where}|{','.join(problems)}"
    verdict = verdict_of(problems, [f"{where}|{p}" for p in problems], opts["known"])
    if not opts["keep"]:
        shutil.rmtree(case_dir, ignore_errors=True)
    return {"case": number, "family": where.split("|")[0], "mutation": what, "dir": case_dir,
            "verdict": verdict, "signature": sig, "facts": facts, "tool": q.stderr.strip(),
            "env": env, "uri": uri}


def settings_case(opts, rng, number, case_dir):
    case, what = settings.draw(rng)
    given, terms = settings.make(case, case_dir)
    env = settings.environment(case, given, case_dir)
    port, stop = serve.start(os.path.join(case_dir, "server.pem"),
                             os.path.join(case_dir, "server.key"), opts["backend"],
                             os.path.join(case_dir, "root.pem") if terms["client"] else None,
                             terms["tls_max"])
    uri = {"ldap-to-tls": f"ldap://127.0.0.1:{port}",
           "ldaps-to-plain": f"ldaps://127.0.0.1:{opts['backend']}"}.get(case["value"]
                                                                       if case["setting"] == "scheme"
                                                                       else "",
                                                                       f"ldaps://127.0.0.1:{port}")
    q, search = run_both(opts, uri, env, stop)
    # the files the case set in a form of its own, by role
    files = {p: settings.FILE_SETTINGS.get(k, "dir") for k, p in given.items()
             if os.path.basename(p).startswith("case-")}
    # the CAs libldap took, for the verifier's account of the chain
    trusted = given.get("CACERT", "")
    if case["setting"] == "REQCERT" or judge.file_form(trusted) != "pem-cert":
        trusted = os.path.join(case_dir, "other.pem")
    facts, problems = judge.judge_settings(
        opts["tls"], {"sent": os.path.join(case_dir, "server.pem"), "trusted": trusted}, files,
        (q.returncode, q.stdout, q.stderr), search, "127.0.0.1",
        (given["CERT"], given["KEY"]) if "CERT" in given else None)
    where = f"settings|{opts['tls']}|{case['setting']}={case['value']}"
    return judged(opts, where, number, what, case_dir, facts, problems, q, env, uri)


def report(results, opts):
    tally = {}
    for r in results:
        tally.setdefault(r["family"], {}).setdefault(r["verdict"], 0)
        tally[r["family"]][r["verdict"]] += 1
    for r in sorted(results, key=lambda r: r["case"]):
        if r["verdict"] in ("disagree", "error") or opts["keep"] or opts["verbose"]:
            print(f"case {r['case']} ({r['family']}, seed {opts['seed']}): {r['verdict']}: "
                  f"{r['mutation']}")
            if "signature" in r:
                print(f"  signature: {r['signature']}")
                print(f"  judge: {json.dumps(r['facts'])}")
                print(f"  tool: {r['tool']!r}")
                print(f"  replay: scripts/differential.sh --seed {opts['seed']} --family "
                      f"{r['family']} --case {r['case']} --keep")
            else:
                print(f"  {r['why']}")
            if opts["keep"]:
                print(f"  files: {r['dir']}")
    for family, verdicts in sorted(tally.items()):
        print(f"{opts['tls']} {family}: " + ", ".join(f"{v} {n}" for v, n in sorted(verdicts.items())))
    return 1 if any(r["verdict"] == "disagree" for r in results) else 0


def main():
    p = argparse.ArgumentParser(prog="differential.sh")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--count", type=int, default=300)
    p.add_argument("--first", type=int, default=0)
    p.add_argument("--case", type=int)
    p.add_argument("--family", default="certs", choices=FAMILIES)
    p.add_argument("--keep", action="store_true")
    p.add_argument("--verbose", action="store_true")
    p.add_argument("--jobs", type=int, default=os.cpu_count())
    p.add_argument("--build", default=os.environ.get("QUORVEL_BUILD", os.path.join(TOP, "build")))
    p.add_argument("--known", default=os.path.join(TOP, "tests/differential/known"))
    a = p.parse_args()
    # a stopped run still stops its slapd and removes its files
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    scratch = tempfile.mkdtemp(prefix="quorvel-differential.")
    slapd_dir = os.path.join(scratch, "slapd")
    backend = subprocess.run([os.path.join(TOP, "scripts/slapd.sh"), "start", slapd_dir, "open"],
                             check=True, capture_output=True, text=True).stdout.strip()
    opts = {"seed": a.seed, "keep": a.keep, "verbose": a.verbose, "scratch": scratch,
            "backend": int(backend), "quorvel": os.path.join(a.build, "quorvel"),
            "tls": tls_library(), "known": read_known(a.known)}
    cases = [a.case] if a.case is not None else range(a.first, a.first + a.count)
    jobs = [(opts, a.family, k) for k in cases]
    try:
        # The workers end at the pool's SIGTERM as the system ends them: a
        # Python handler run inside a lock of the pool's queues deadlocks them.
        with multiprocessing.Pool(min(a.jobs, len(jobs)), initializer=signal.signal,
                                  initargs=(signal.SIGTERM, signal.SIG_DFL)) as pool:
            results = list(pool.imap_unordered(run_case, jobs, chunksize=1))
    finally:
        subprocess.run([os.path.join(TOP, "scripts/slapd.sh"), "stop", slapd_dir])
        if not a.keep:
            shutil.rmtree(scratch, ignore_errors=True)
    sys.exit(report(results, opts))


if __name__ == "__main__":
    main()
