# SPDX-License-Identifier: ISC
"""The settings family: one TLS setting of libldap's at a time, given by
the environment, a user's ldaprc or an LDAPCONF file, and each file it
names in a form a file can take on disk; the other settings are good.  The
server is serve.py's relay with a good chain, asking for a client
certificate where the case sets one."""

import datetime
import os
import subprocess

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import pkcs7, pkcs12
from cryptography.x509.oid import NameOID

PASSPHRASE = b"secret"

# The settings that name a file, by the role of the file.
FILE_SETTINGS = {"CACERT": "ca", "CERT": "cert", "KEY": "key", "CRLFILE": "crl"}
FILE_FORMS = ["missing", "empty", "directory", "dangling", "loop", "pem", "der", "pkcs7",
              "pkcs7-der", "pkcs12", "encrypted-key", "other", "swapped", "garbage", "truncated",
              "junk-between", "crlf"]
DIR_FORMS = ["hashed", "unhashed", "empty-dir", "der-files", "missing", "dangling", "loop", "file"]
VALUES = {
    "REQCERT": ["never", "allow", "try", "demand", "hard", "sometimes"],
    "CIPHER_SUITE": ["NORMAL", "HIGH", "SECURE256", "NONE", "EXPORT", "no-such-suite"],
    "PROTOCOL_MIN": ["3.1", "3.3", "3.4", "3.9", "tls1.2"],
    "ECNAME": ["prime256v1", "secp384r1", "X25519", "no-such-curve"],
    "CRLCHECK": ["none", "peer", "all", "some"],
    "scheme": ["ldaps", "ldap-to-tls", "ldaps-to-plain"],
}
SETTINGS = list(FILE_SETTINGS) + ["CACERTDIR"] + list(VALUES)
# The settings libldap reads from a user's file only, never from LDAPCONF.
USER_ONLY = ("CERT", "KEY")


def draw(rng):
    setting = rng.choice(SETTINGS)
    if setting in FILE_SETTINGS:
        forms = FILE_FORMS if setting in ("CERT", "KEY") else \
            [f for f in FILE_FORMS if f != "swapped" or setting == "CACERT"]
        value = rng.choice(forms)
    elif setting == "CACERTDIR":
        value = rng.choice(DIR_FORMS)
    else:
        value = rng.choice(VALUES[setting])
    via = "uri" if setting == "scheme" else \
        rng.choice(["env", "ldaprc"] if setting in USER_ONLY else ["env", "ldaprc", "ldapconf"])
    # an old server, so that a floor or a suite can miss it
    tls_max = rng.choice([None, "1.2"]) if setting in ("PROTOCOL_MIN", "CIPHER_SUITE") else None
    case = {"setting": setting, "value": value, "via": via, "tls_max": tls_max,
            "garbage": rng.randbytes(300)}
    return case, f"{setting}={value} by {via}" + (f", server TLS {tls_max} at most" if tls_max else "")


_made = {}


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def issue(subject, key, issuer, issuer_key, ca, san=None):
    now = datetime.datetime.now(datetime.timezone.utc)
    b = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(days=1))
         .not_valid_after(now + datetime.timedelta(days=2))
         .add_extension(x509.BasicConstraints(ca, None), True))
    if san:
        b = b.add_extension(x509.SubjectAlternativeName([x509.IPAddress(__import__(
            "ipaddress").ip_address(san))]), False)
    return b.sign(issuer_key, hashes.SHA256())


def materials():
    """The good chain, a client, a CRL and another CA, made once a process."""
    if _made:
        return _made
    keys = {k: ec.generate_private_key(ec.SECP256R1()) for k in
            ("root", "other", "server", "client", "stray")}
    root = issue("Settings Root CA", keys["root"], "Settings Root CA", keys["root"], True)
    other = issue("Settings Other CA", keys["other"], "Settings Other CA", keys["other"], True)
    now = datetime.datetime.now(datetime.timezone.utc)

    def crl(issuer, key):
        return (x509.CertificateRevocationListBuilder().issuer_name(issuer.subject)
                .last_update(now - datetime.timedelta(days=1))
                .next_update(now + datetime.timedelta(days=2)).sign(key, hashes.SHA256()))

    _made.update(keys=keys, root=root, other=other,
                 server=issue("127.0.0.1", keys["server"], "Settings Root CA", keys["root"], False,
                              "127.0.0.1"),
                 client=issue("Settings client", keys["client"], "Settings Root CA", keys["root"],
                              False),
                 crl=crl(root, keys["root"]), other_crl=crl(other, keys["other"]))
    return _made


PEM = serialization.Encoding.PEM
DER = serialization.Encoding.DER


def key_bytes(key, encoding=PEM, encryption=serialization.NoEncryption()):
    return key.private_bytes(encoding, serialization.PrivateFormat.PKCS8, encryption)


def role_objects(role):
    """The good object of a role, a wrong one of its kind, and its bytes in PEM and DER."""
    m = materials()
    if role == "key":
        return m["keys"]["client"], m["keys"]["stray"], key_bytes(m["keys"]["client"]), \
            key_bytes(m["keys"]["client"], DER)
    good, wrong = {"ca": (m["root"], m["other"]), "cert": (m["client"], m["server"]),
                   "crl": (m["crl"], m["other_crl"])}[role]
    return good, wrong, good.public_bytes(PEM), good.public_bytes(DER)


def write_form(path, role, form, garbage):
    """The file at path, for role, in form."""
    m = materials()
    good, wrong, pem, der = role_objects(role)
    cert = m["client"] if role in ("cert", "key") else m["root"]
    if form == "missing":
        return
    if form == "directory":
        os.mkdir(path)
        return
    if form == "dangling":
        os.symlink(path + ".gone", path)
        return
    if form == "loop":
        os.symlink(path + ".loop", path)
        os.symlink(path, path + ".loop")
        return
    data = {
        "empty": lambda: b"",
        "pem": lambda: pem,
        "der": lambda: der,
        "pkcs7": lambda: pkcs7.serialize_certificates([cert], PEM),
        "pkcs7-der": lambda: pkcs7.serialize_certificates([cert], DER),
        "pkcs12": lambda: pkcs12.serialize_key_and_certificates(
            b"client", m["keys"]["client" if cert is m["client"] else "root"], cert, None,
            serialization.NoEncryption()),
        "encrypted-key": lambda: key_bytes(m["keys"]["client"], PEM,
                                           serialization.BestAvailableEncryption(PASSPHRASE)),
        "other": lambda: key_bytes(wrong) if role == "key" else wrong.public_bytes(PEM),
        # the files of certificate and key each in the other's place; the
        # client's key as the CA file
        "swapped": lambda: m["client"].public_bytes(PEM) if role == "key" else
        key_bytes(m["keys"]["client"]),
        "garbage": lambda: garbage,
        "truncated": lambda: pem[:len(pem) // 2],
        "junk-between": lambda: pem + b"some words between the blocks\n" +
        (m["root"].public_bytes(PEM) if role in ("cert", "key") else wrong.public_bytes(PEM)),
        "crlf": lambda: pem.replace(b"\n", b"\r\n"),
    }[form]()
    with open(path, "wb") as f:
        f.write(data)


def hash_of(pem_path):
    return subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", pem_path], check=True,
                          capture_output=True, text=True).stdout.strip()


def write_dir(path, form, case_dir):
    m = materials()
    root_pem = os.path.join(case_dir, "root.pem")
    if form in ("missing", "dangling", "loop"):
        write_form(path, "ca", form, b"")
    elif form == "file":
        write_form(path, "ca", "pem", b"")
    else:
        os.mkdir(path)
        if form in ("hashed", "unhashed"):
            with open(os.path.join(path, "root.pem"), "wb") as f:
                f.write(m["root"].public_bytes(PEM))
        if form == "der-files":
            with open(os.path.join(path, "root.der"), "wb") as f:
                f.write(m["root"].public_bytes(DER))
        if form in ("hashed", "der-files"):
            os.symlink("root." + ("pem" if form == "hashed" else "der"),
                       os.path.join(path, hash_of(root_pem) + ".0"))


def make(case, case_dir):
    """The case's files; returns the settings {name: value} and the server's
    terms: whether it asks for a client certificate, its TLS ceiling."""
    m = materials()
    files = {"root.pem": m["root"].public_bytes(PEM), "other.pem": m["other"].public_bytes(PEM),
             "server.pem": m["server"].public_bytes(PEM), "server.key": key_bytes(m["keys"]["server"]),
             "client.pem": m["client"].public_bytes(PEM),
             "client.key": key_bytes(m["keys"]["client"])}
    for n, data in files.items():
        with open(os.path.join(case_dir, n), "wb") as f:
            f.write(data)
    setting, value = case["setting"], case["value"]
    given = {"CACERT": os.path.join(case_dir, "root.pem")}
    if setting == "REQCERT":
        given["CACERT"] = os.path.join(case_dir, "other.pem")
    if setting in FILE_SETTINGS:
        path = os.path.join(case_dir, "case-" + FILE_SETTINGS[setting])
        write_form(path, FILE_SETTINGS[setting], value, case["garbage"])
        given[setting] = path
        if setting in ("CERT", "KEY"):
            other = "KEY" if setting == "CERT" else "CERT"
            given[other] = os.path.join(case_dir, "client.key" if other == "KEY" else "client.pem")
            if value == "swapped":
                mate = os.path.join(case_dir, "case-" + FILE_SETTINGS[other])
                write_form(mate, FILE_SETTINGS[other], "swapped", b"")
                given[other] = mate
    elif setting == "CACERTDIR":
        del given["CACERT"]
        given["CACERTDIR"] = os.path.join(case_dir, "case-dir")
        write_dir(given["CACERTDIR"], value, case_dir)
    elif setting != "scheme":
        given[setting] = value
    return given, {"client": setting in ("CERT", "KEY"), "tls_max": case["tls_max"]}


def environment(case, given, case_dir):
    """The settings as the case gives them: variables, a user's ldaprc (in
    HOME) or a file LDAPCONF names."""
    env = {"PATH": "/usr/bin:/bin", "HOME": case_dir}
    if case["via"] in ("env", "uri"):
        env.update({f"LDAPTLS_{k}": v for k, v in given.items()})
        return env
    lines = "".join(f"TLS_{k} {v}\n" for k, v in given.items())
    path = os.path.join(case_dir, ".ldaprc" if case["via"] == "ldaprc" else "ldap.conf")
    with open(path, "w") as f:
        f.write(lines)
    if case["via"] == "ldapconf":
        env["LDAPCONF"] = path
    return env
