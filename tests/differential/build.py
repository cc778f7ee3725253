# SPDX-License-Identifier: ISC
"""A case's chain, as the records of certs.py hold it, built into the files
it serves and trusts: keys, certificates (re-signed where a builder refuses
the part), and the trusted CAs in the form the case gives them."""

import base64
import ipaddress
import os
import subprocess

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa, ec, ed448, ed25519, rsa
from cryptography.x509.name import _ASN1Type

import der
from certs import DAY, KEY_USAGES, NOW

_keys = {}


def key_for(slot, key_kind):
    """One key per certificate and kind, kept for the process: making RSA
    keys is what would cost the most."""
    if (slot, key_kind) not in _keys:
        kind, param = key_kind
        if kind == "rsa":
            k = rsa.generate_private_key(65537, param)
        elif kind == "ec":
            k = ec.generate_private_key(getattr(ec, param.upper().replace("BRAINPOOLP", "BrainpoolP"))())
        elif kind == "ed25519":
            k = ed25519.Ed25519PrivateKey.generate()
        elif kind == "ed448":
            k = ed448.Ed448PrivateKey.generate()
        else:
            k = dsa.generate_private_key(param)
        _keys[(slot, key_kind)] = k
    return _keys[(slot, key_kind)]


def name(rdns):
    return x509.Name([x509.NameAttribute(o, v, _ASN1Type[t]) if t else x509.NameAttribute(o, v)
                      for o, v, t in rdns])


def general(kind, value):
    return {"ip": lambda: x509.IPAddress(ipaddress.ip_address(value)),
            "dns": lambda: x509.DNSName(value), "uri": lambda: x509.UniformResourceIdentifier(value),
            "email": lambda: x509.RFC822Name(value)}[kind]()


def build_one(chain, c, built):
    signer_spec = chain["certs"][c["signer"]]
    key = key_for(c["name"], c["key"])
    signer_key = key_for(signer_spec["name"] if c["signer"] != c["name"] else c["name"],
                         signer_spec["key"])
    if c["name"] == "root2":
        key = key_for("root", c["key"])
    issuer = name(c["issuer"] or signer_spec["subject"])
    dates = None
    if c["not_before"].year < 1950 or c["not_after"] <= c["not_before"]:
        dates = (c["not_before"], c["not_after"])
    b = (x509.CertificateBuilder().subject_name(name(c["subject"])).issuer_name(issuer)
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(NOW - DAY if dates else c["not_before"])
         .not_valid_after(NOW + DAY if dates else c["not_after"]))
    for ext, (crit, value) in c["ext"].items():
        if ext == "bc":
            v = x509.BasicConstraints(value[0], value[1] if value[0] else None)
        elif ext == "ku":
            flags = {u: u in value for u in KEY_USAGES}
            v = x509.KeyUsage(**flags, encipher_only=False, decipher_only=False)
        elif ext == "eku":
            v = x509.ExtendedKeyUsage(value)
        elif ext == "san":
            v = x509.SubjectAlternativeName([general(k, n) for k, n in value])
        elif ext == "ski":
            v = x509.SubjectKeyIdentifier.from_public_key(key.public_key())
        elif ext == "aki":
            if value == "random":
                v = x509.AuthorityKeyIdentifier(os.urandom(20), None, None)
            elif value == "issuer_serial":
                v = x509.AuthorityKeyIdentifier(None, [x509.DirectoryName(issuer)], 12345)
            else:
                v = x509.AuthorityKeyIdentifier.from_issuer_public_key(signer_key.public_key())
        else:
            v = x509.UnrecognizedExtension(x509.ObjectIdentifier(value), b"\x05\x00")
        b = b.add_extension(v, crit)
    no_hash = isinstance(signer_key, (ed25519.Ed25519PrivateKey, ed448.Ed448PrivateKey))
    first = None if no_hash else hashes.SHA256()
    cert = b.sign(signer_key, first)
    data = cert.public_bytes(serialization.Encoding.DER)
    if c["version"] is not None or c["spoil"] or c["outer_hash"] or c["hash"] != "sha256" \
            or dates:
        data = der.resign(data, signer_key, c["hash"], c["version"],
                          c["outer_hash"] if not no_hash else None, c["spoil"], dates)
    return data, key


def pem(data):
    """PEM by hand: a builder's reader refuses what some cases must be."""
    body = base64.encodebytes(data).replace(b"\n", b"")
    lines = b"\n".join(body[i:i + 64] for i in range(0, len(body), 64))
    return b"-----BEGIN CERTIFICATE-----\n" + lines + b"\n-----END CERTIFICATE-----\n"


def build(chain, case_dir):
    """Writes sent.pem (the chain the server sends), server.key and the
    trusted CAs in their form; returns the environment that names them."""
    order = sorted(chain["certs"], key=lambda n: depth(chain, n))
    built = {}
    for n in order:
        built[n] = build_one(chain, chain["certs"][n], built)
    with open(os.path.join(case_dir, "sent.pem"), "wb") as f:
        for n in chain["sent"]:
            f.write(pem(built[n][0]))
    with open(os.path.join(case_dir, "server.key"), "wb") as f:
        f.write(built["leaf"][1].private_bytes(serialization.Encoding.PEM,
                                               serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
    for n, (cert, _) in built.items():
        with open(os.path.join(case_dir, f"{n}.pem"), "wb") as f:
            f.write(pem(cert))
    return trust_files(chain, built, case_dir)


def depth(chain, n, seen=()):
    c = chain["certs"][n]
    if c["signer"] == n or n in seen:
        return 0
    return 1 + depth(chain, c["signer"], seen + (n,))


def trust_files(chain, built, case_dir):
    form, names = chain["trust"]
    pems = b"".join(pem(built[n][0]) for n in names)
    trust = os.path.join(case_dir, "trusted.pem")
    with open(trust, "wb") as f:
        f.write(pems)
    if form == "pem":
        return {"LDAPTLS_CACERT": trust}
    if form == "none":
        return {}
    if form.startswith("dir"):
        d = os.path.join(case_dir, "cas")
        os.mkdir(d)
        for n in names:
            with open(os.path.join(d, f"{n}.pem"), "wb") as f:
                f.write(pem(built[n][0]))
        if form == "dir":
            subprocess.run(["openssl", "rehash", d], check=True, capture_output=True)
        return {"LDAPTLS_CACERTDIR": d}
    out = os.path.join(case_dir, "trusted." + form)
    if form == "der":
        with open(out, "wb") as f:
            f.write(built[names[0]][0])
    else:
        subprocess.run(["openssl", "crl2pkcs7", "-nocrl", "-certfile", trust, "-out", out,
                        "-outform", "DER" if form == "pkcs7-der" else "PEM"],
                       check=True, capture_output=True)
    return {"LDAPTLS_CACERT": out}
