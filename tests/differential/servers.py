# SPDX-License-Identifier: ISC
"""The servers family: a relay in front of slapd, over TLS or plain LDAP,
that closes, resets or falls silent at one phase of the exchange (the
connection, the handshake, the bind request or its answer, the search
request or any message of its answer, whole or cut midway)."""

import select
import socket
import ssl
import struct
import time

import build
import certs
import serve

PHASES = ["connect", "handshake", "bind", "bind-answer-cut", "search", "search-answer-0-cut",
          "search-answer-1", "search-answer-1-cut"]
ACTIONS = ["close", "reset", "silence", "tls-end"]


def draw(rng):
    tls = rng.random() < 0.6
    phase = rng.choice(PHASES if tls else [p for p in PHASES if p != "handshake"])
    action = rng.choice(ACTIONS if tls and phase not in ("connect", "handshake") else ACTIONS[:3])
    chain = certs.seed(rng.choice(["rsa", "ec"]))
    return {"tls": tls, "phase": phase, "action": action, "chain": chain}, \
        f"{'ldaps' if tls else 'ldap'}: {action} at {phase}"


def act(sock, action):
    """The event itself, on the connection: a close (a TLS close_notify
    first for tls-end), a reset, or silence until the client leaves.  A
    close is one on the wire too: its end (FIN) goes first, for the kernel
    resets a connection closed with bytes unread (RFC 2525 2.17), such as
    a request that came while the server closed at once."""
    if action == "tls-end":
        try:
            sock = sock.unwrap()
        except (OSError, ssl.SSLError):
            pass
    if action == "reset":
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    elif action != "silence":
        try:
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
    deadline = time.monotonic() + 30
    while action == "silence" and time.monotonic() < deadline:
        if not select.select([sock], [], [], 1)[0]:
            continue
        try:
            if not sock.recv(65536):
                break
        except ssl.SSLWantReadError:
            continue
        except (OSError, ssl.SSLError):
            break
    sock.close()


def messages(buffer):
    """The whole LDAP messages at the front of buffer, and the rest."""
    out = []
    while len(buffer) >= 2:
        size = buffer[1]
        head = 2
        if size & 0x80:
            count = size & 0x7F
            if len(buffer) < 2 + count:
                break
            size = int.from_bytes(buffer[2:2 + count], "big")
            head += count
        if len(buffer) < head + size:
            break
        out.append(bytes(buffer[:head + size]))
        buffer = buffer[head + size:]
    return out, buffer


def operation(message):
    """The protocol operation's tag: after the envelope and the message ID."""
    at = 2 + (message[1] & 0x7F if message[1] & 0x80 else 0)
    return message[at + 2 + message[at + 1]]


def handle(conn, case, ctx, backend_port):
    phase, action = case["phase"], case["action"]
    if phase == "connect":
        return act(conn, action)
    if case["tls"]:
        if phase == "handshake":
            conn.recv(64)
            return act(conn, action)
        try:
            conn = ctx.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError):
            return conn.close()
    backend = socket.create_connection(("127.0.0.1", backend_port))
    up, down, answers = b"", b"", 0
    try:
        while True:
            ready = [conn] if case["tls"] and conn.pending() else \
                select.select([conn, backend], [], [], 30)[0]
            if not ready:
                return
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                if s is conn:
                    up += data
                    whole, up = messages(up)
                    for m in whole:
                        if (phase, operation(m)) in (("bind", 0x60), ("search", 0x63)):
                            return act(conn, action)
                        backend.sendall(m)
                    continue
                down += data
                whole, down = messages(down)
                for m in whole:
                    op = operation(m)
                    cut = phase == "bind-answer-cut" and op == 0x61
                    if op in (0x64, 0x65):
                        cut = phase == f"search-answer-{answers}-cut"
                        if phase == f"search-answer-{answers}":
                            return act(conn, action)
                        answers += 1
                    if cut:
                        conn.sendall(m[:len(m) // 2])
                        return act(conn, action)
                    conn.sendall(m)
    except (OSError, ssl.SSLError):
        return
    finally:
        backend.close()
        conn.close()


def start(case, case_dir, backend_port):
    """Listens at once; returns the URI and a function that stops it."""
    ctx = None
    if case["tls"]:
        build.build(case["chain"], case_dir)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(f"{case_dir}/sent.pem", f"{case_dir}/server.key")
    port, stop = serve.listen(lambda conn: handle(conn, case, ctx, backend_port))
    return f"{'ldaps' if case['tls'] else 'ldap'}://127.0.0.1:{port}", stop
