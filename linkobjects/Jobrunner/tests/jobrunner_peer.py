"""A recording peer of the Jobrunner tests: listens on 127.0.0.1 (a free port, written to
PORT_FILE), reads messages of the server's format and writes one line per message to LOG_FILE:
the connection's number, the name and the parameters in order ("2 BatchJob|k=v|k=v"). It
answers as the request server does: StartBatch with BatchIdParam (written with a leading 0),
BatchJob and EndBatch with an empty reply, BatchStatus with JobStatusFlags in hexadecimal;
OpenPersistentSocket and ClosePersistentSocket get no answer.
  jobrunner_peer.py PORT_FILE LOG_FILE [silent-first | bad-reply] 
With silent-first the first connection gets no answer at all; with bad-reply every answer
is not a message. The peer stops itself after 90 seconds."""
import os
import socket
import sys
import threading
import time

BATCH_ID = "017"
STATUS = "0x3"


def reply(conn, params=()):
    text = "OMSG3.0 reply 1.0\n" + "".join("%s:%s\n" % p for p in params) + ":\n"
    conn.sendall(text.encode())


def serve(conn, number, mode, log, lock):
    reader = conn.makefile("rb")
    while True:
        header = reader.readline()
        if not header:
            return
        name = header.decode().split()[1]
        params = []
        while True:
            line = reader.readline().decode().rstrip("\n")
            if line == ":":
                break
            key, _, value = line.partition(":")
            params.append("%s=%s" % (key, value.replace("\\n", "\n").replace("\\\\", "\\")))
        with lock:
            log.write("%d %s\n" % (number, "|".join([name] + params)))
            log.flush()
        if name in ("OpenPersistentSocket", "ClosePersistentSocket"):
            continue
        if mode == "silent-first" and number == 1:
            continue
        if mode == "bad-reply":
            conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n")
            continue
        if name == "StartBatch":
            reply(conn, [("BatchIdParam", BATCH_ID)])
        elif name == "BatchStatus":
            reply(conn, [("JobStatusFlags", STATUS), ("JobsSubmitted", "1")])
        else:
            reply(conn)


def main():
    port_file, log_file = sys.argv[1], sys.argv[2]
    mode = sys.argv[3] if len(sys.argv) > 3 else ""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(1)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    log = open(log_file, "w")
    lock = threading.Lock()
    until = time.time() + 90
    number = 0
    while time.time() < until:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        number += 1
        threading.Thread(target=serve, args=(conn, number, mode, log, lock), daemon=True).start()


if __name__ == "__main__":
    main()
