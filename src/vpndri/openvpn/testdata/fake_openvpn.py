#!/usr/bin/python3
# A stand-in for skyfarrow-openvpn in the driver's tests: it serves the management socket, plays
# one scripted scenario and ends on SIGINT with OpenVPN's closing line. The scenario is the
# FAKE_OVPN_SCENARIO file next to this program: one "key=value" per line.
import os
import signal
import socket
import sys


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    scenario = {}
    with open(os.path.join(here, "scenario")) as f:
        for line in f:
            k, _, v = line.rstrip("\n").partition("=")
            scenario[k] = v
    args = sys.argv[1:]
    with open(os.path.join(here, "args"), "w") as f:
        f.write("\n".join(args))
    with open(os.path.join(here, "pid"), "w") as f:
        f.write(str(os.getpid()))
    path = args[args.index("--management") + 1]

    def out(line):
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

    def on_sigint(signum, frame):
        if scenario.get("sigint") == "ignore":
            return
        out("SIGINT[hard,] received, process exiting")
        try:
            os.unlink(path)
        except OSError:
            pass
        os._exit(0)

    signal.signal(signal.SIGINT, on_sigint)
    out("OpenVPN fake starting")
    sys.stderr.write("an error line\n")
    sys.stderr.flush()
    if scenario.get("management") == "never":
        while True:
            signal.pause()

    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(1)
    ready = os.path.join(here, "ready")
    if os.path.exists(ready):
        with open(ready, "w") as f:
            f.write("1")
    conn, _ = srv.accept()
    rf = conn.makefile("r", newline="\n")

    def send(line):
        conn.sendall((line + "\r\n").encode())

    def expect(prefix):
        line = rf.readline().rstrip("\n")
        with open(os.path.join(here, "commands"), "a") as f:
            f.write(line + "\n")
        return line.startswith(prefix)

    send(">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info")
    send(">HOLD:Waiting for hold release:0")
    expect("hold release")
    if scenario.get("hold") == "refuse":
        send("ERROR: hold refused by test")
    else:
        send("SUCCESS: hold release succeeded")
        expect("username")
        send("SUCCESS: 'Auth' username entered, but not yet verified")
        expect("password")
        send("SUCCESS: 'Auth' password entered, but not yet verified")
        push = scenario.get("push", "")
        if push:
            out("PUSH: Received control message: 'PUSH_REPLY," + push + "'")
        send(">PASSWORD:Verification Failed: 'Auth'" if scenario.get("badpass") else ">STATE:1,CONNECTED")
        send(">UPDOWN:ENV,dev=lo")  # no UP before it: no event
        send(">UPDOWN:UP")
        send(">UPDOWN:ENV,dev=" + scenario.get("dev", "lo"))
        send(">UPDOWN:ENV,dev=lo")  # a second entry without a new UP: no event
        send(">UPDOWN:ENV,END")
        for line in filter(None, scenario.get("after", "").split("|")):
            out(line)
        if scenario.get("down"):
            send(">UPDOWN:DOWN")
    while True:
        signal.pause()


main()
