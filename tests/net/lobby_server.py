#!/usr/bin/python3
"""A lobby server on 127.0.0.1 for the lobby client's tests.

Two modes. The lobby mode (default) speaks the lobby's JSON over WebSocket
(python3-websockets, no pings, unmasked text frames, raw UTF-8): a welcome with
a player id ("p1", "p2", ... in connection order), lobbies to list, create,
join, ready up and start, signals relayed to the other members with
from_player_id, TURN credentials from --turn/--turn-user. The raw mode does no
WebSocket at all: the test writes every byte the client gets (split upgrade
answers, oversized, masked, 64-bit-length and close frames) and the server
reports the frames the client sends. --tls CERT KEY serves the lobby mode
over TLS.

Both modes talk to the test through standard input and output, one line each:
  events:   listening <port> | connect <c> <path> | recv <c> <text> | closed <c>
            request <c> <hex> | frame <c> <opcode> <masked 0/1> <hex> | wrote <c>
  commands: send <c> <text> | write <c> <hex> | close <c> | pause | resume | quit
Clients are numbered from 0 in connection order. The server ends when its
standard input closes.
"""

import argparse
import asyncio
import json
import os
import socket
import ssl
import sys
import threading


def emit(*words):
    try:
        print(" ".join(str(w) for w in words), flush=True)
    except OSError:
        pass  # the test has gone


def dumps(message):
    # Keys in insertion order ("op" first), no white space, raw UTF-8.
    return json.dumps(message, separators=(",", ":"), ensure_ascii=False)


class Player:
    def __init__(self, index, send):
        self.index = index
        self.id = "p%d" % (index + 1)
        self.send = send
        self.display_name = ""
        self.lobby = None
        self.slot = -1
        self.bind = ""
        self.ready = False
        self.bios_offer = None


class Lobby:
    count = 0

    def __init__(self, host, request):
        Lobby.count += 1
        self.id = "L%d" % Lobby.count
        self.session_id = 100 + Lobby.count
        self.name = request.get("name", "")
        self.game_name = request.get("game_name", "")
        self.game_version = request.get("game_version", "")
        self.password = request.get("password", "")
        self.max_slots = int(request.get("max_slots", 2))
        self.host = host
        self.host_endpoint = request.get("host_bind", "")
        self.match_caps = request.get("match_caps")
        self.members = []

    def guest_endpoint(self):
        guests = [m for m in self.members if m is not self.host]
        return guests[0].bind if guests else ""

    def slots(self):
        out = []
        for m in sorted(self.members, key=lambda p: p.slot):
            entry = {"slot": m.slot, "player_id": m.id, "display_name": m.display_name, "ready": m.ready}
            if m.bios_offer is not None:
                offer = m.bios_offer
                entry["bios_offer"] = {"can_openbios": offer.get("can_openbios", True),
                                       "can_scph1001": offer.get("can_scph1001", False),
                                       "prefer": offer.get("prefer", "openbios")}
            out.append(entry)
        return out

    def room(self, op, extra=None):
        # Top-level members first: the client's reader takes a key's first occurrence.
        message = {"op": op, "lobby_id": self.id, "session_id": self.session_id,
                   "host_endpoint": self.host_endpoint, "guest_endpoint": self.guest_endpoint(),
                   "player_count": len(self.members), "max_slots": self.max_slots,
                   "host_player_id": self.host.id}
        if extra:
            message.update(extra)
        if self.match_caps is not None:
            message["match_caps"] = self.match_caps
        message["slots"] = self.slots()
        return message


class LobbyServer:
    def __init__(self, args):
        self.args = args
        self.players = {}
        self.lobbies = {}

    def credentials(self):
        if not self.args.turn:
            return {"op": "turn_credentials", "ok": False, "error": "no_turn"}
        host, port = self.args.turn.rsplit(":", 1)
        user, password = (self.args.turn_user or ":").split(":", 1)
        return {"op": "turn_credentials", "ok": True, "stun_host": host, "stun_port": int(port),
                "turn_host": host, "turn_port": int(port), "username": user, "password": password,
                "ttl_secs": 600}

    async def send(self, player, message):
        await player.send(dumps(message))

    async def update(self, lobby, skip=None):
        everyone_ready = all(m.ready for m in lobby.members) and len(lobby.members) >= 2
        for m in lobby.members:
            if m is not skip:
                await self.send(m, lobby.room("lobby_update", {"all_ready": everyone_ready}))

    async def leave(self, player, notice):
        lobby = player.lobby
        if not lobby:
            return
        lobby.members.remove(player)
        player.lobby = None
        if notice:
            await self.send(player, {"op": notice})
        if player is lobby.host:
            for m in lobby.members:
                m.lobby = None
                await self.send(m, {"op": "lobby_closed"})
            del self.lobbies[lobby.id]
        else:
            await self.update(lobby)

    async def handle(self, player, m):
        op = m.get("op")
        lobby = player.lobby
        if op == "hello":
            player.display_name = m.get("display_name", "")
        elif op == "get_turn_credentials":
            await self.send(player, self.credentials())
        elif op == "list":
            rows = []
            for l in self.lobbies.values():
                if "game_name" in m and m["game_name"] and l.game_name != m["game_name"]:
                    continue
                if "game_version" in m and l.game_version != m["game_version"]:
                    continue
                rows.append({"lobby_id": l.id, "name": l.name, "game_name": l.game_name,
                             "game_version": l.game_version, "player_count": len(l.members),
                             "max_slots": l.max_slots, "has_password": bool(l.password),
                             "host_endpoint": l.host_endpoint, "lan_endpoints": []})
            await self.send(player, {"op": "lobby_list", "lobbies": rows})
        elif op == "create":
            if lobby:
                await self.send(player, {"op": "error", "code": "already_in_lobby"})
                return
            player.display_name = m.get("display_name", player.display_name)
            lobby = Lobby(player, m)
            self.lobbies[lobby.id] = lobby
            player.lobby, player.slot, player.ready, player.bind = lobby, 0, False, m.get("host_bind", "")
            lobby.members.append(player)
            await self.send(player, lobby.room("created", {"local_slot": 0}))
        elif op == "join":
            target = self.lobbies.get(m.get("lobby_id"))
            if lobby:
                code = "already_in_lobby"
            elif not target:
                code = "gone"
            elif target.password and target.password != m.get("password", ""):
                code = "bad_password"
            elif len(target.members) >= target.max_slots:
                code = "full"
            else:
                code = None
            if code:
                await self.send(player, {"op": "error", "code": code})
                return
            taken = {p.slot for p in target.members}
            player.slot = min(s for s in range(8) if s not in taken)
            player.display_name = m.get("display_name", player.display_name)
            player.lobby, player.ready, player.bind = target, False, m.get("guest_bind", "")
            target.members.append(player)
            await self.send(player, target.room("joined", {"local_slot": player.slot}))
            await self.update(target, skip=player)
        elif not lobby:
            if op in ("leave", "kick", "move", "set_ready", "set_match_caps", "start", "signal"):
                await self.send(player, {"op": "error", "code": "not_in_lobby"})
        elif op == "leave":
            await self.leave(player, "left")
        elif op == "set_ready":
            player.ready = bool(m.get("ready"))
            if "bios_offer" in m:
                player.bios_offer = m["bios_offer"]
            await self.update(lobby)
        elif op in ("kick", "set_match_caps", "start", "move") and player is not lobby.host:
            await self.send(player, {"op": "error", "code": "not_host"})
        elif op == "kick":
            for target in list(lobby.members):
                if target.slot == m.get("slot") and target is not player:
                    await self.leave(target, "kicked")
        elif op == "set_match_caps":
            lobby.match_caps = m.get("match_caps")
            await self.update(lobby)
        elif op == "start":
            if "match_caps" in m:
                lobby.match_caps = m["match_caps"]
            message = {"op": "launch", "host_endpoint": lobby.host_endpoint,
                       "guest_endpoint": lobby.guest_endpoint(), "transport": "udp",
                       "player_count": len(lobby.members), "max_slots": lobby.max_slots,
                       "session_id": lobby.session_id}
            if lobby.match_caps is not None:
                message["match_caps"] = lobby.match_caps
            message["slots"] = lobby.slots()
            for member in lobby.members:
                await self.send(member, message)
        elif op == "signal":
            relayed = {"op": "signal", "type": m.get("type", 0), "flag": m.get("flag", 0),
                       "text": m.get("text", ""), "from_player_id": player.id}
            for member in lobby.members:
                if member is not player:
                    await self.send(member, relayed)
        elif op == "set_host_endpoint":
            if player is lobby.host:
                lobby.host_endpoint = m.get("host_endpoint", lobby.host_endpoint)
            await self.send(player, {"op": "host_endpoint_ok"})

    async def serve_client(self, ws, path=None):
        index = len(self.players)
        player = Player(index, ws.send)
        self.players[index] = (player, ws)
        emit("connect", index, path or getattr(ws, "path", "/"))
        await self.send(player, {"op": "welcome", "player_id": player.id})
        try:
            async for text in ws:
                if not isinstance(text, str):
                    continue
                emit("recv", index, text)
                try:
                    message = json.loads(text)
                except ValueError:
                    continue
                await self.handle(player, message)
        except Exception:
            pass
        finally:
            try:
                await self.leave(player, None)
            except Exception:
                pass
            emit("closed", index)

    async def command(self, words, rest):
        if words[0] == "send":
            player, _ = self.players[int(words[1])]
            await player.send(rest)
        elif words[0] == "close":
            _, ws = self.players[int(words[1])]
            await ws.close()


class RawServer:
    def __init__(self, args):
        self.args = args
        self.clients = {}
        self.reading = asyncio.Event()
        self.reading.set()

    async def read_frames(self, index, reader):
        buffer = b""
        while True:
            await self.reading.wait()
            chunk = await reader.read(65536)
            if not chunk:
                return
            buffer += chunk
            while len(buffer) >= 2:
                masked = buffer[1] & 0x80
                length = buffer[1] & 0x7F
                at = 2
                if length == 126:
                    if len(buffer) < 4:
                        break
                    length, at = int.from_bytes(buffer[2:4], "big"), 4
                elif length == 127:
                    if len(buffer) < 10:
                        break
                    length, at = int.from_bytes(buffer[2:10], "big"), 10
                key = b""
                if masked:
                    key, at = buffer[at:at + 4], at + 4
                if len(buffer) < at + length:
                    break
                payload = buffer[at:at + length]
                if masked:
                    payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
                emit("frame", index, buffer[0] & 0x0F, 1 if masked else 0, payload.hex())
                buffer = buffer[at + length:]

    async def serve_client(self, reader, writer):
        index = len(self.clients)
        self.clients[index] = writer
        writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            request = await reader.readuntil(b"\r\n\r\n")
            emit("request", index, request.hex())
            await self.read_frames(index, reader)
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
            pass
        finally:
            emit("closed", index)
            writer.close()

    async def command(self, words, rest):
        if words[0] == "write":
            writer = self.clients[int(words[1])]
            writer.write(bytes.fromhex(rest))
            await writer.drain()
            emit("wrote", words[1])
        elif words[0] == "close":
            self.clients[int(words[1])].close()
        elif words[0] == "pause":
            self.reading.clear()
        elif words[0] == "resume":
            self.reading.set()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--raw", action="store_true")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--turn")
    parser.add_argument("--turn-user")
    parser.add_argument("--rcvbuf", type=int, default=0)
    args = parser.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if args.rcvbuf:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    if args.raw:
        handler = RawServer(args)
        server = await asyncio.start_server(handler.serve_client, sock=listener)
    else:
        import websockets
        handler = LobbyServer(args)
        context = None
        if args.tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(args.tls[0], args.tls[1])
        server = await websockets.serve(handler.serve_client, sock=listener, ping_interval=None,
                                        max_size=None, ssl=context, compression=None)
    emit("listening", listener.getsockname()[1])

    loop = asyncio.get_running_loop()
    lines = asyncio.Queue()

    def read_stdin():
        for line in sys.stdin:
            loop.call_soon_threadsafe(lines.put_nowait, line.rstrip("\n"))
        loop.call_soon_threadsafe(lines.put_nowait, None)

    threading.Thread(target=read_stdin, daemon=True).start()
    while True:
        line = await lines.get()
        if line is None or line == "quit":
            break
        words = line.split(" ", 2)
        rest = words[2] if len(words) > 2 else ""
        try:
            await handler.command(words, rest)
        except Exception as error:
            emit("error", repr(error))
    # Connections still open are dropped with the process, without closing
    # handshakes to wait for.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())
