"""A TCP relay that loses the answers to some inserts: the request reaches
the server whole and is carried out, but the connection to the client is
closed when the answer comes, so the client never learns that it was.

  drop_answers.py LISTEN_PORT SERVER_PORT EVERY COUNT_FILE [MODE]

Relays 127.0.0.1:LISTEN_PORT to 127.0.0.1:SERVER_PORT; of the HTTP requests
whose query is an INSERT, every EVERY-th one loses its answer. The number
of answers lost so far is kept in COUNT_FILE. MODE "drop" (the default)
closes the connection then; "hold" keeps it open and never answers, as a
server that stalls; "freeze" does so too, and from then on holds every
answer on every connection.
"""
import socket
import sys
import threading
import time

listen_port, server_port, every, count_file = (int(sys.argv[1]), int(sys.argv[2]),
                                               int(sys.argv[3]), sys.argv[4])
mode = sys.argv[5] if len(sys.argv) > 5 else "drop"
frozen = threading.Event()
lock = threading.Lock()
inserts = 0
lost = 0


def relay(client):
    global inserts, lost
    try:
        server = socket.create_connection(("127.0.0.1", server_port))
    except OSError:
        client.close()
        return
    state = {"armed": False}

    def upstream():
        global inserts
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    break
                # A request line of an insert; its answer comes only after
                # its whole body, so the mark is set before the answer.
                if b"POST /?" in data and b"query=INSERT" in data:
                    with lock:
                        inserts += 1
                        if inserts % every == 0:
                            state["armed"] = True
                server.sendall(data)
        except OSError:
            pass
        try:
            server.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    threading.Thread(target=upstream, daemon=True).start()
    try:
        while True:
            data = server.recv(65536)
            if not data:
                break
            # An interim 100 Continue goes through: the request's body
            # follows it, and the final answer is the one lost.
            if state["armed"] and data.startswith(b"HTTP/1.1 100 Continue\r\n\r\n"):
                client.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                data = data[len(b"HTTP/1.1 100 Continue\r\n\r\n"):]
                if not data:
                    continue
            if state["armed"] or frozen.is_set():
                with lock:
                    lost += 1
                    with open(count_file, "w") as f:
                        f.write("%d\n" % lost)
                if mode == "freeze":
                    frozen.set()
                if mode != "drop":
                    while True:
                        time.sleep(3600)
                break
            client.sendall(data)
    except OSError:
        pass
    for s in (client, server):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", listen_port))
listener.listen(16)
with open(count_file, "w") as f:
    f.write("0\n")
while True:
    conn, _ = listener.accept()
    threading.Thread(target=relay, args=(conn,), daemon=True).start()
