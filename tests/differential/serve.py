# SPDX-License-Identifier: ISC
"""A TLS server on 127.0.0.1 that sends a case's chain as the file holds it
and relays what it decrypts to a plain slapd, so that a chain the client
takes is answered in LDAP."""

import select
import socket
import ssl
import threading


def context(chain_file, key_file, client_ca=None, tls_max=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    # The server takes whatever a case makes: judging it is the client's part.
    ctx.set_ciphers("ALL:@SECLEVEL=0")
    ctx.load_cert_chain(chain_file, key_file)
    if client_ca:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(client_ca)
    if tls_max == "1.2":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    return ctx


def relay(conn, ctx, backend_port):
    try:
        conn.settimeout(20)
        tls = ctx.wrap_socket(conn, server_side=True)
    except (OSError, ssl.SSLError):
        conn.close()
        return
    try:
        backend = socket.create_connection(("127.0.0.1", backend_port), timeout=20)
    except OSError:
        tls.close()
        return
    try:
        ends = [tls, backend]
        while True:
            # bytes already decrypted do not show on the socket
            ready = [tls] if tls.pending() else select.select(ends, [], [], 20)[0]
            if not ready:
                return
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                (backend if s is tls else tls).sendall(data)
    except (OSError, ssl.SSLError):
        return
    finally:
        backend.close()
        tls.close()


def listen(handle):
    """Listens on loopback at once (so the port is ready when this
    returns), handing each connection to handle in a thread of its own;
    returns the port and a function that stops listening."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    stopping = threading.Event()

    def accept():
        while not stopping.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()

    def stop():
        stopping.set()
        try:
            listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        listener.close()

    return listener.getsockname()[1], stop


def start(chain_file, key_file, backend_port, client_ca=None, tls_max=None):
    """The chain served in front of the backend (asking for a client
    certificate client_ca issued, where given); returns the port and a
    function that stops the server."""
    ctx = context(chain_file, key_file, client_ca, tls_max)
    return listen(lambda conn: relay(conn, ctx, backend_port))
