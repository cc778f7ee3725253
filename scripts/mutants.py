#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
# One-token mutants of the rule tables: each changes one token of a table
# (a phrase's words, a number, one constant for another of its kind), in a
# copy of the tree, and runs the unit tables of the rules on it.  A mutant
# the tables do not turn red is a survivor, named with its place.
#
#   scripts/mutants.py [--jobs N] [FILE...]   the table files by default;
#                                             N copies of the tree at once
#
# Prints each survivor and the share of mutants killed; exit 1 below 90 %.
import concurrent.futures
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FILES = ["src/diagnosis/phrases.h", "src/diagnosis/libldap_lines.cpp", "src/diagnosis/end_rules.cpp",
         "src/diagnosis/path_rules.cpp", "src/diagnosis/name_rules.cpp", "src/diagnosis/timeout_rules.cpp",
         "src/diagnosis/look_rules.cpp", "src/diagnosis/hint_rules.cpp", "src/diagnosis/cause.cpp",
         "src/diagnosis/alert_names.cpp", "src/diagnosis/trust_rules.cpp", "src/diagnosis/ocsp_rules.cpp",
         "src/diagnosis/unverified_rules.cpp", "src/diagnosis/report.cpp"]

# Constants of one kind, each replaced by the next of its kind.
KINDS = [
    ["FAULT_ISSUER_UNKNOWN", "FAULT_EXPIRED", "FAULT_NOT_YET_VALID", "FAULT_INSECURE", "FAULT_OTHER"],
    ["OCSP_REVOKED", "OCSP_OUT_OF_DATE", "OCSP_OTHER_CERTIFICATE", "OCSP_SIGNER", "OCSP_MISSING", "OCSP_OTHER"],
    ["LINE_NAME_MISMATCH", "LINE_NO_SAN", "LINE_NO_CN", "LINE_EXPIRED", "LINE_NOT_ACTIVE", "LINE_PIN",
     "LINE_EMPTY_CA_FILE", "LINE_EMPTY_CA_DIR", "LINE_TLS_REFUSED", "LINE_SETUP", "LINE_SETUP_CA_FILE",
     "LINE_SETUP_KEY_FILE"],
    ["USE_CA_FILE", "USE_CA_DIR", "USE_KEY", "USE_CRL", "USE_CERTIFICATE"],
    ["FORM_MISSING", "FORM_NOT_DIRECTORY", "FORM_DIRECTORY", "FORM_DER_CERTIFICATE", "FORM_DER",
     "FORM_ENCRYPTED_KEY"],
    ["BEFORE_TLS", "IN_HANDSHAKE", "AFTER_HANDSHAKE"],
    ["CAME_OTHER", "CAME_NOT_LDAP", "CAME_CUT"],
    ["NOT_ENDED", "CLOSED", "BROKE", "TLS_ENDED"],
    ["NOT_LDAP_THEN_ENDED", "NOT_LDAP", "CUT_SHORT", "ASKED_THEN_ENDED_WHEN", "ASKED_THEN_ENDED_IN_HANDSHAKE",
     "ENDED_WHEN", "ENDED_DURING_HANDSHAKE", "BROKE_WHEN"],
    ["DEMANDS", "REFUSED_CERTIFICATE", "ASKED_THEN_ALERT", "ALERT"],
    ["DEMANDING", "REFUSING"],
    ["WENT_NONE", "WENT_SENT", "WENT_UNKNOWN"],
    ["NO_DATE", "NOT_AFTER", "NOT_BEFORE"],
    ["final_dot", "mapped_address", "cn_but_sans_only"],
    ["FINAL_DOT", "MAPPED_ADDRESS", "SANS_ONLY"],
    ["untrusted", "out_of_date", "insecure", "library_says"],
    ["LDAP_OPT_X_TLS_TRY", "LDAP_OPT_X_TLS_DEMAND", "LDAP_OPT_X_TLS_HARD"],
    ["LDAP_CONFIDENTIALITY_REQUIRED", "LDAP_INVALID_CREDENTIALS", "LDAP_INAPPROPRIATE_AUTH"],
    ["UNPROTECTED", "PASSWORD_WITHOUT_DN"],
    ["ANY", "TLS_BEGUN", "TLS_NOT_BEGUN"],
    ["timeout_cause", "setup_cause", "crl_cause", "alert_cause", "end_cause", "check_cause", "path_cause",
     "plain_ldap_cause", "tls_words_cause"],
]
TOKEN = re.compile(r'"(?:\\.|[^"\\])*"|/\*.*?\*/|-?\b\d+\b|\b[A-Za-z_][A-Za-z_0-9]*\b', re.S)


def table_spans(text, header):
    """Where the tables of a file are: the phrases' definitions, or each array of rows."""
    if header:
        spans = []
        for m in re.finditer(r"#define P_\w+ ", text):
            end = text.index("\n", m.end())
            while text[end - 1] == "\\":
                end = text.index("\n", end + 1)
            spans.append((m.end(), end))
        return spans
    spans = []
    for m in re.finditer(r"\[\] = \{\n", text):
        spans.append((m.end(), text.index("\n};", m.end())))
    return spans


def mutants(text, header):
    phrases = re.findall(r"#define P_(\w+) ", open(os.path.join(TOP, FILES[0])).read())
    for start, end in table_spans(text, header):
        for m in TOKEN.finditer(text, start, end):
            token = m.group(0)
            if token.startswith("/*"):
                continue
            if token.startswith('"'):
                body = token[1:-1]
                letters = [i for i, ch in enumerate(body) if ch.isalpha() and body[i - 1:i] != "%"]
                if not letters:
                    continue
                i = letters[len(letters) // 2]
                new = '"' + body[:i] + ("x" if body[i] != "x" else "y") + body[i + 1:] + '"'
            elif re.match(r"-?\d", token):
                new = {"-1": "0", "0": "1", "1": "0"}.get(token, str(int(token) + 1))
            elif token.startswith("P_") and token[2:] in phrases:
                new = "P_" + phrases[(phrases.index(token[2:]) + 1) % len(phrases)]
            else:
                kind = next((k for k in KINDS if token in k), None)
                if kind is None:
                    continue
                new = kind[(kind.index(token) + 1) % len(kind)]
            yield m.start(), m.end(), token, new


def prepare(work, index):
    """A copy of the tree and a build of the unit tables in it, for one worker."""
    tree = os.path.join(work, f"tree{index}")
    shutil.copytree(TOP, tree, ignore=shutil.ignore_patterns("build*", ".git"))
    build = os.path.join(work, f"build{index}")
    subprocess.run(["cmake", "-S", tree, "-B", build, "-DQUORVEL_TESTS=ON"], check=True,
                   stdout=subprocess.DEVNULL)
    make = ["cmake", "--build", build, "--target", "quorvel_rules", "-j2"]
    subprocess.run(make, check=True, stdout=subprocess.DEVNULL)
    run = [os.path.join(build, "tests", "quorvel_rules"), "--gtest_brief=1"]
    if subprocess.run(run, stdout=subprocess.DEVNULL).returncode != 0:
        sys.exit("mutants.py: the unit tables fail before any mutant")
    return tree, make, run


def try_mutant(worker, name, text, start, end, new):
    """None when the mutant does not build, else whether the tables killed it."""
    tree, make, run = worker
    path = os.path.join(tree, name)
    try:
        open(path, "w").write(text[:start] + new + text[end:])
        if subprocess.run(make, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            return None
        return subprocess.run(run, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0
    finally:
        open(path, "w").write(text)


def main():
    args = sys.argv[1:]
    jobs = 1
    if args[:1] == ["--jobs"]:
        jobs, args = int(args[1]), args[2:]
    files = args or FILES
    work = tempfile.mkdtemp(prefix="quorvel-mutants.")
    cases = []
    for name in files:
        text = open(os.path.join(TOP, name)).read()
        cases += [(name, text, m) for m in mutants(text, name.endswith(".h"))]
    workers = queue.Queue()
    for worker in concurrent.futures.ThreadPoolExecutor(jobs).map(lambda i: prepare(work, i), range(jobs)):
        workers.put(worker)

    def one(case):
        name, text, (start, end, token, new) = case
        worker = workers.get()
        try:
            return case, try_mutant(worker, name, text, start, end, new)
        finally:
            workers.put(worker)

    killed, total = {}, {}
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for (name, text, (start, end, token, new)), verdict in pool.map(one, cases):
            if verdict is None:
                continue  # no program: not a mutant
            total[name] = total.get(name, 0) + 1
            killed[name] = killed.get(name, 0) + verdict
            if not verdict:
                line = text.count("\n", 0, start) + 1
                print(f"survived: {name}:{line}: {token} -> {new}", flush=True)
    shutil.rmtree(work)
    for name in files:
        print(f"{name}: {killed.get(name, 0)} of {total.get(name, 0)} killed")
    all_killed, all_total = sum(killed.values()), sum(total.values())
    share = 100.0 * all_killed / all_total if all_total else 100.0
    print(f"mutants: {all_killed} of {all_total} killed ({share:.1f} %)")
    sys.exit(0 if share >= 90 else 1)


if __name__ == "__main__":
    main()
