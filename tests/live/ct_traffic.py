"""Connections for the conntrack test, each run inside a namespace.

    ct_traffic.py serve ADDR PORT       TCP: read a line, answer it, close;
                                        UDP on the same port: echo (until killed)
    ct_traffic.py sessions HOST PORT CLOSED
                                        TCP opened and closed, TCP reset, TCP
                                        refused (CLOSED has no listener), two UDP
                                        exchanges
    ct_traffic.py connect HOST PORT     one TCP exchange
    ct_traffic.py burst HOST PORT N     N short TCP connections, one after the other

HOST may be an IPv4 or an IPv6 address.
"""
import socket
import struct
import sys
import threading

TIMEOUT = 3.0


def family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def serve(addr, port):
    fam = family(addr)
    tcp = socket.socket(fam, socket.SOCK_STREAM)
    udp = socket.socket(fam, socket.SOCK_DGRAM)
    for s in (tcp, udp):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # An IPv6 listener beside an IPv4 one on the same port.
        if fam == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((addr, port))
    tcp.listen(512)

    def echo():
        while True:
            data, peer = udp.recvfrom(2048)
            udp.sendto(data, peer)

    threading.Thread(target=echo, daemon=True).start()
    while True:
        conn, _ = tcp.accept()
        conn.settimeout(TIMEOUT)
        try:
            data = conn.recv(100)
            if data:
                conn.sendall(data)
        except OSError:
            pass
        conn.close()


def exchange(host, port):
    with socket.create_connection((host, port), timeout=TIMEOUT) as s:
        s.sendall(b"hello\n")
        s.recv(100)


def sessions(host, port, closed):
    exchange(host, port)
    # A reset: the connection ends with RST instead of FIN.
    s = socket.create_connection((host, port), timeout=TIMEOUT)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    try:
        socket.create_connection((host, closed), timeout=TIMEOUT).close()
        sys.exit("a connection to the closed port went through")
    except ConnectionRefusedError:
        pass
    for payload in (b"one", b"two"):
        with socket.socket(family(host), socket.SOCK_DGRAM) as u:
            u.settimeout(TIMEOUT)
            u.sendto(payload, (host, port))
            u.recvfrom(100)


def burst(host, port, n):
    for _ in range(n):
        with socket.create_connection((host, port), timeout=TIMEOUT) as s:
            s.sendall(b"x")
            s.recv(10)


def main():
    kind, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if kind == "serve":
        serve(host, port)
    elif kind == "sessions":
        sessions(host, port, int(sys.argv[4]))
    elif kind == "connect":
        exchange(host, port)
    elif kind == "burst":
        burst(host, port, int(sys.argv[4]))
    else:
        sys.exit(f"unknown kind {kind}")


if __name__ == "__main__":
    main()
