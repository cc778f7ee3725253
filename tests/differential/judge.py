# SPDX-License-Identifier: ISC
"""The judge: what libldap and its TLS library themselves said of a case,
read from ldapsearch's debug lines and the library's own verifier, set
beside the cause the tool printed.

A fault is a class and the certificate it is of.  One table maps each
class to its words in each place: libldap's GnuTLS status bits, GnuTLS's
status words (certtool), OpenSSL's verify error numbers, and the cause's
text.  The cause passes when it holds every fault the library named (the
certificate too, where it is a CA), no fault it did not name, in the phase
libldap failed in."""

import re
import subprocess

# class, GnuTLS status bit, GnuTLS's words, OpenSSL X509_V_ERR numbers,
# how the cause says it
CLASSES = [
    ("untrusted", 0x40, "The certificate issuer is unknown", (2, 18, 19, 20, 21),
     r"neither sent by the server nor trusted|sent by the server but not trusted|self-signed and "
     r"not trusted|which is not trusted|not signed by the key of the trusted CA|issuer is unknown|"
     r"unable to get (local )?issuer|self-signed certificate"),
    ("not_ca", 0x80, "The certificate issuer is not a CA", (24, 37),
     r"issuer is not a CA|invalid CA certificate|not a CA"),
    ("insecure", 0x100, "insecure algorithm", (66, 67, 68),
     r"which is not secure|insecure algorithm|too weak|too small"),
    ("not_yet", 0x200, "not yet valid certificate", (9,), r"not valid before|not yet valid"),
    ("expired", 0x400, "expired certificate", (10,), r"expired on|has expired|expired certificate"),
    ("signature", 0x800, "The signature in the certificate is invalid", (4, 6, 7),
     r"signature in the certificate is invalid|signature failure|decrypt certificate's signature|"
     r"decode issuer public key"),
    ("constraints", 0x10000, "violates the signer's constraints", (25, 47),
     r"signer's constraints|path length constraint|proxy path length"),
    ("purpose", 0x40000, "does not match the intended purpose", (26,),
     r"intended purpose|unsupported certificate purpose|unsuitable certificate purpose"),
    ("unknown_crit", 0x200000, "unknown critical extension", (34,),
     r"unknown critical extension|unhandled critical extension"),
    ("key_usage", None, None, (32,), r"key usage does not include certificate signing"),
    ("dates_bad", None, None, (13, 14), r"format error in certificate's not(Before|After) field"),
    ("chain_length", None, None, (22,), r"chain too long|chain length|too many certificates"),
    ("name", 0x4000, "does not match the expected", (62,),
     r"certificate is for |no matching subjectAltName|has no subjectAltName"),
]

# Faults whose certificate a cause must name when it is a CA's.
NAMED_WHERE_CA = {"not_ca", "insecure", "not_yet", "expired", "signature", "constraints",
                  "purpose", "unknown_crit", "key_usage", "dates_bad"}


def tool_classes(cause):
    return {c[0] for c in CLASSES if re.search(c[4], cause)}


def class_words(name):
    return next(c[4] for c in CLASSES if c[0] == name)


def pieces(cause):
    """A cause's pieces, each of one fault and the certificates it names:
    a CA named in one piece says nothing of another's fault."""
    return re.split(r', (?=certificate[ ,:]|CA certificate "|the trusted CA "|a certificate |issuer "|'
                    r'the chain ends|the OCSP )', cause)


def ldapsearch(uri, env):
    """libldap's own try, with its debug lines and its final words."""
    run = subprocess.run(["ldapsearch", "-x", "-d", "1", "-H", uri, "-s", "base", "-b", "",
                          "-LLL", "1.1"], env=env, capture_output=True, text=True,
                         errors="replace", timeout=60)
    lines = [l for l in run.stderr.splitlines()
             if l.startswith("TLS") or re.match(r"ldap_\w+(\(\w+\))?: .*\(-?\d+\)$", l)]
    return run.returncode, lines


def gnutls_faults(lines):
    """The classes in libldap's status line over GnuTLS."""
    for l in lines:
        m = re.search(r"peer cert untrusted or revoked \(0x([0-9a-f]+)\)", l)
        if m:
            bits = int(m.group(1), 16)
            found = {c[0] for c in CLASSES if c[1] and bits & c[1]}
            return found or {"other"}
    return set()


WEAK_HASHES = ("md5", "sha1")
GOOD_CURVES = ("secp256r1", "secp384r1", "secp521r1")


def cert_facts(pem_files):
    """What each certificate of the case holds, by CN: the parts a fault
    the library names may be of."""
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives.asymmetric import ec
    now = datetime.datetime.utcnow()
    facts = {}
    for path in pem_files:
        with open(path, "rb") as f:
            blocks = f.read().split(b"-----END CERTIFICATE-----")
        for block in blocks:
            if b"BEGIN" not in block:
                continue
            try:
                c = x509.load_pem_x509_certificate(block + b"-----END CERTIFICATE-----\n")
                exts = {e.oid.dotted_string: e for e in c.extensions}
                hash_name = c.signature_hash_algorithm.name if c.signature_hash_algorithm else ""
            except Exception:  # a version or a field the reader refuses
                continue
            key = c.public_key()
            ku = exts.get("2.5.29.15")
            bc = exts.get("2.5.29.19")
            facts[cn(c.subject.rfc4514_string())] = {
                "stale": not c.not_valid_before <= now <= c.not_valid_after,
                "unknown_crit": any(e.critical and isinstance(e.value, x509.UnrecognizedExtension)
                                    for e in c.extensions),
                "constraints": bool(bc and bc.value.ca) and
                               (bool(ku and not ku.value.key_cert_sign) or
                                bc.value.path_length is not None),
                "weak_hash": hash_name in WEAK_HASHES,
                "odd_key": isinstance(key, ec.EllipticCurvePublicKey) and
                           key.curve.name not in GOOD_CURVES,
            }
    return facts


# Which part a fault told on a certificate may be of: the certificate, or
# the issuer it was checked against, as the certificates' own parts show.
HOLDS = {"expired": "stale", "not_yet": "stale", "unknown_crit": "unknown_crit",
         "constraints": "constraints", "insecure": None}


def certtool_faults(sent, trusted):
    """Which certificate GnuTLS finds each fault in: {class: {subject}}.
    GnuTLS tells a fault of an issuer (its dates, its constraints, an
    unknown critical extension, its key) on the certificate it checked
    against that issuer: the certificates' own parts decide which of the
    two it is, and where they cannot, neither is named."""
    run = subprocess.run(["certtool", "--verify", "--verify-profile", "low",
                          "--load-ca-certificate", trusted, "--infile", sent],
                         capture_output=True, text=True, errors="replace", timeout=60)
    facts = cert_facts([sent, trusted])
    where = {}
    for block in run.stdout.split("\n\n"):
        subject = re.search(r"Subject: (.*)", block)
        output = re.search(r"Output: (.*)", block)
        if not subject or not output or "Checked against" not in block:
            continue
        pair = [subject.group(1).strip(),
                re.search(r"Checked against: (.*)", block).group(1).strip()]
        for c in CLASSES:
            if not c[2] or c[2] not in output.group(1):
                continue
            if c[0] == "not_ca":
                who = pair[1:]
            elif c[0] == "insecure":
                who = [s for s in pair[:1] if facts.get(cn(s), {}).get("weak_hash")] or \
                      [s for s in pair if facts.get(cn(s), {}).get("odd_key")]
            elif c[0] in HOLDS:
                who = [s for s in pair if facts.get(cn(s), {}).get(HOLDS[c[0]])]
            else:
                who = pair[:1]
            where.setdefault(c[0], set()).update(who)
    return where, facts


def openssl_faults(lines):
    """libldap's callback over OpenSSL stops at the first fault: its class,
    by OpenSSL's words for it (its numbers move between releases), and the
    subject of its certificate."""
    words = next((l.split("Error, ", 1)[1] for l in lines
                  if l.startswith("TLS certificate verification: Error, ")), "")
    for l in lines:
        m = re.search(r"depth: (\d+), err: (\d+), subject: (.*?), issuer:", l)
        if m and m.group(2) != "0":
            cls = next((c[0] for c in CLASSES if words and re.search(c[4], words)),
                       f"other:{words or m.group(2)}")
            return {cls: {m.group(3).strip()}}, int(m.group(1))
    return {}, None


def name_fault(lines):
    return any("does not match common name" in l or "unable to get common name" in l
               or "subjectAltName" in l for l in lines)


def cn(subject):
    m = re.search(r"CN=([^,/]*)", subject)
    return m.group(1) if m else subject


def judge(tls, case, quorvel, search, leaf_cn):
    """quorvel: (rc, stdout, stderr); search: (rc, lines); case: the files.
    Returns (facts, problems)."""
    q_rc, q_out, q_err = quorvel
    s_rc, lines = search
    facts = {"libldap": "listed" if s_rc == 0 else "failed", "lines": lines[-4:]}
    problems = []
    if s_rc == 0:
        if q_rc != 0 or not q_out.strip():
            problems.append("tool-refused")
        return facts, problems
    if q_rc == 0:
        return facts, ["tool-listed"]
    info = re.search(r"additional info: (.*)", q_err)
    cause = info.group(1) if info else ""
    setup = [l for l in lines if re.match(r"TLS: (could not|only one of|opening|can't create)", l)]
    if setup and not any("can't connect" in l for l in lines):
        # libldap refused its own settings before any connection: its first word of it
        facts["setup"] = setup[0]
        words = re.sub(r"^TLS: ", "", setup[0]).split(" (")[0].split("`")[0].strip().rstrip(".")
        if words not in q_err:
            problems.append("setup-words")
        return facts, problems
    if tls == "gnutls":
        found = gnutls_faults(lines)
        where, facts_of = certtool_faults(case["sent"], case["trusted"])
        for who, alg in re.findall(r'(?:CA certificate "([^"]*)"|certificate) is signed with '
                                   r'(\S+), which is not secure', cause):
            named = cn(who) if who else leaf_cn
            if named in facts_of and not facts_of[named]["weak_hash"]:
                problems.append("insecure-not-the-signature")
    else:
        where, _ = openssl_faults(lines)
        found = set(where)
    if name_fault(lines):
        found.add("name")
    facts["faults"] = {c: sorted(where.get(c, [])) for c in sorted(found)}
    said = tool_classes(cause)
    facts["cause"] = cause
    if not re.search(r"TLS handshake failed|TLS session|during the TLS handshake|right after the "
                     r"TLS handshake|no TLS on that port", cause):
        problems.append("phase")
    known = {c for c in found if not c.startswith("other")}
    for c in sorted(known - said):
        problems.append(f"missing:{c}")
    for c in sorted(said - found):
        problems.append(f"extra:{c}")
    for c in sorted(known & said & NAMED_WHERE_CA):
        cas = [s for s in where.get(c, ()) if cn(s) != leaf_cn]
        if cas and not any(cn(s) in cause for s in cas):
            problems.append(f"unattributed:{c}")
        if not cas and where.get(c) and any(re.search(r'CA certificate "', p)
                                            for p in pieces(cause) if re.search(class_words(c), p)):
            problems.append(f"misattributed:{c}")
    if not found and not cause:
        problems.append("no-cause")
    words = next((l for l in lines if "can't connect:" in l), "")
    words = words.split("can't connect: ", 1)[1].rstrip(".") if words else ""
    if not found and words and words != "(unknown error code)":
        # no fault of the path: the cause is the handshake's, in the
        # library's words or as the alert it names
        alert = "alert" in words
        # GnuTLS's words for a peer that closed without ending TLS
        closed = "non-properly terminated" in words and "the server closed the connection" in cause
        if not (re.search(r"the server sent the alert", cause) if alert else words in cause or closed):
            problems.append("words")
    return facts, problems


# The servers family: the phase and the event the generator made the
# server meet, in the words a cause must hold for each.
PHASE_WORDS = {"connect": r"bind request", "handshake": r"TLS handshake",
               "bind": r"bind request", "bind-answer-cut": r"bind request",
               "search": r"search request"}
EVENT_WORDS = {"close": r"closed the connection|ended the TLS session",
               "reset": r"broke the connection|reset", "tls-end": r"ended the TLS session",
               "silence": r"did not answer|did not come|nothing more|did not end"}


def judge_server(case, quorvel, search):
    q_rc, q_out, q_err = quorvel
    s_rc, lines = search
    facts = {"libldap": "listed" if s_rc == 0 else "failed", "lines": lines[-3:]}
    if s_rc == 0:
        return facts, [] if q_rc == 0 and q_out.strip() else ["tool-refused"]
    if q_rc == 0:
        return facts, ["tool-listed"]
    info = re.search(r"additional info: (.*)", q_err)
    cause = info.group(1) if info else ""
    facts["cause"] = cause
    if not cause:
        return facts, ["no-cause"]
    problems = []
    phase = case["phase"]
    words = PHASE_WORDS.get(phase, r"search request")
    if case["tls"] and phase == "connect":
        words = r"TLS handshake"
    if phase == "connect" and case["action"] == "reset":
        # A reset at once may reach libldap's own connect, which then takes
        # the socket's error for its own (under LDAPNETWORK_TIMEOUT): libldap
        # sent nothing, and the phase is the connection itself.
        words += r"|accepted the connection and reset it at once"
    if not re.search(words, cause):
        problems.append("phase")
    if not re.search(EVENT_WORDS[case["action"]], cause):
        problems.append("event")
    problems += [f"extra:{c}" for c in sorted(tool_classes(cause))]
    return facts, problems


# The settings family: what a file is as openssl reads it, tried in this
# order (the first it takes), and what a cause must say of each form, by
# the role of the file.
PROBES = [
    ("pkcs12", ["pkcs12", "-noout", "-passin", "pass:", "-in"]),
    ("pkcs7", ["pkcs7", "-noout", "-inform", "PEM", "-in"]),
    ("pkcs7", ["pkcs7", "-noout", "-inform", "DER", "-in"]),
    ("pem-cert", ["x509", "-noout", "-inform", "PEM", "-in"]),
    ("der-cert", ["x509", "-noout", "-inform", "DER", "-in"]),
    ("pem-key", ["pkey", "-noout", "-inform", "PEM", "-passin", "pass:", "-in"]),
    ("encrypted-key", ["pkey", "-noout", "-inform", "PEM", "-passin", "pass:secret", "-in"]),
    ("der-key", ["pkey", "-noout", "-inform", "DER", "-passin", "pass:", "-in"]),
    ("pem-crl", ["crl", "-noout", "-inform", "PEM", "-in"]),
    ("der-crl", ["crl", "-noout", "-inform", "DER", "-in"]),
]
FORM_WORDS = {
    "missing": r"which does not exist|No such file",
    "loop": r"symbolic links",
    "directory": r"which is a directory|Is a directory",
    "der-cert": r"holds a certificate in DER",
    "der-key": r"holds a private key in DER",
    "der": r"which is in DER",
    "pkcs7": r"is PKCS#7",
    "pkcs12": r"is PKCS#12",
    "encrypted-key": r"encrypted key",
    "key": r"holds a private key, not a certificate",
    "cert": r"holds a certificate, not a private key",
    "not-directory": r"which is not a directory",
}
# (role, the file's form): what the cause must say of it
TOLD_FORM = {
    ("*", "missing"): "missing", ("*", "dangling"): "missing", ("*", "loop"): "loop",
    ("*", "directory"): "directory", ("*", "pkcs7"): "pkcs7", ("*", "pkcs12"): "pkcs12",
    ("ca", "der-cert"): "der-cert", ("cert", "der-cert"): "der-cert",
    ("ca", "pem-key"): "key", ("cert", "pem-key"): "key", ("cert", "der-key"): "key",
    ("key", "pem-cert"): "cert", ("key", "der-cert"): "cert", ("key", "der-key"): "der-key",
    ("key", "encrypted-key"): "encrypted-key", ("crl", "der-crl"): "der",
    ("ca", "encrypted-key"): "key", ("cert", "encrypted-key"): "key",
}


def file_form(path):
    """The form of the file at path, as the file system and openssl see it."""
    import errno
    import os
    if not os.path.lexists(path):
        return "missing"
    try:
        st = os.stat(path)
    except OSError as e:
        return "loop" if e.errno == errno.ELOOP else "dangling"
    if os.path.isdir(path):
        return "directory"
    if st.st_size == 0:
        return "empty"
    for form, args in PROBES:
        if subprocess.run(["openssl"] + args + [path], capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=60).returncode == 0:
            return form
    with open(path, "rb") as f:
        return "broken-pem" if b"-----BEGIN " in f.read() else "garbage"


def told_form(role, form):
    if role == "dir":
        return {"missing": "missing", "dangling": "missing", "loop": "loop",
                "pem-cert": "not-directory"}.get(form)
    return TOLD_FORM.get((role, form)) or TOLD_FORM.get(("*", form))


def public_key(path, command):
    # pkey's -noout would hold back the public key too
    run = subprocess.run(["openssl", command] + (["-noout", "-pubkey"] if command == "x509" else
                                                 ["-pubout"]) + ["-inform", "PEM", "-in", path],
                         capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, timeout=60)
    return run.stdout if run.returncode == 0 else None


def mismatched(pair):
    """Whether the client's certificate and key, each readable, are not one pair."""
    if not pair:
        return False
    cert, key = public_key(pair[0], "x509"), public_key(pair[1], "pkey")
    return bool(cert and key and cert != key)


def judge_settings(tls, case, files, quorvel, search, leaf_cn, pair=None):
    """judge's account of the connection, then the files: where libldap
    failed, the cause names the file the case set (or one it named in
    its place) and says what the file is, where that form is one libldap
    cannot read, and no form the judge did not see.  files: {path: role}
    of the files the case set in a form of its own."""
    facts, problems = judge(tls, case, quorvel, search, leaf_cn)
    if "phase" in problems and not any(l.startswith("TLS") for l in search[1]):
        # no TLS begun: plain LDAP to a TLS port, or a setting libldap
        # refused in silence (the CRL file, over GnuTLS)
        problems.remove("phase")
        if not re.search(r"bind request|could not use", quorvel[2]):
            problems.append("phase")
    facts["files"] = {p: file_form(p) for p in files}
    q_rc, _, q_err = quorvel
    info = re.search(r"additional info: (.*)", q_err)
    cause = info.group(1) if info else ""
    if facts["libldap"] == "listed" or q_rc == 0:
        return facts, problems
    if not cause and "no-cause" not in problems:
        problems.append("no-cause")
    told = {told_form(files[p], f) for p, f in facts["files"].items()} - {None}
    lines = " ".join(search[1])
    blamed = [p for p in files if p in lines or told_form(files[p], facts["files"][p])]
    if files and not any(p in cause for p in files) and (blamed or "setup" in facts):
        problems.append("file-unnamed")
    for p, f in facts["files"].items():
        want = told_form(files[p], f)
        if want and p in cause and not re.search(FORM_WORDS[want], cause):
            problems.append(f"form-missing:{want}")
    if mismatched(pair):
        # the client's key is not its certificate's
        facts["mismatch"] = True
        if not re.search(r"do not match|not the certificate's", cause):
            problems.append("mismatch-untold")
        if not any(p in cause for p in pair):
            problems.append("pair-unnamed")
    for form, words in sorted(FORM_WORDS.items()):
        if re.search(words, cause) and form not in told and \
                not (form in ("missing", "directory", "loop") and form in lines):
            problems.append(f"form-extra:{form}")
    return facts, problems
