#!/usr/bin/env python3
"""A listening phone: a real LiveKit client that joins a room, subscribes to
what is published there and says what it hears.

  listener.py listen --url ws://HOST:7880 --data DIR --room ROOM [--seconds 1]
      Joins ROOM, waits for an audio track, records it, and prints one JSON
      object: {"room", "tracks": [{"participant", "name", "source",
      "frequency", "rms", "seconds"}]}, where frequency is the strongest
      frequency in Hz (numpy FFT). Exit status 1 when no audio track came.

  listener.py stay --url ws://HOST:7880 --data DIR --room ROOM
      Joins ROOM, prints {"joined": identity} once connected, stays until its
      standard input closes, then leaves and prints {"left": identity}.

  listener.py participants --url ws://HOST:7880 --data DIR --room ROOM
      Prints {"room", "participants": [{"identity", "tracks": [names]}]}: who
      is in the room right now (asked through the server's room API).

The server's API key and secret come from comms.json in the data directory
(the ones the bridge writes into livekit.yaml), or from --key/--secret.
"""

import argparse
import asyncio
import json
import os
import pathlib
import secrets
import sys

import numpy as np
from livekit import api, rtc

RATE = 48000


def credentials(args):
    if args.key and args.secret:
        return args.key, args.secret
    comms = json.loads((pathlib.Path(args.data) / "comms.json").read_text())
    lower = {k.lower(): v for k, v in comms.items()}
    return lower["apikey"], lower["apisecret"]


def listener_token(key, secret, room, identity):
    grants = api.VideoGrants(room_join=True, room=room, can_subscribe=True,
                             can_publish=False, can_publish_data=False)
    return (api.AccessToken(key, secret).with_identity(identity)
            .with_name("test phone").with_grants(grants).to_jwt())


def dominant_frequency(samples):
    """The frequency (Hz) with the most energy in mono int16 samples."""
    x = samples.astype(np.float64)
    x -= x.mean()
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x))))
    freqs = np.fft.rfftfreq(len(x), 1.0 / RATE)
    return float(freqs[int(np.argmax(spectrum[1:])) + 1])


async def record(track, seconds, settle=0.3):
    """seconds of mono audio from track, after dropping the first `settle`
    seconds (the jitter buffer fills up then)."""
    stream = rtc.AudioStream(track, sample_rate=RATE, num_channels=1)
    chunks, have, skip = [], 0, int(settle * RATE)
    want = int(seconds * RATE)
    try:
        async for event in stream:
            data = np.frombuffer(event.frame.data, dtype=np.int16)
            if skip > 0:
                skip -= len(data)
                continue
            chunks.append(data.copy())
            have += len(data)
            if have >= want:
                break
    finally:
        await stream.aclose()
    return np.concatenate(chunks)[:want] if chunks else np.zeros(0, np.int16)


def emit(out):
    """Prints the answer at once: the native runtime may fail while the
    room is left or torn down, after the answer is known."""
    print(json.dumps(out), flush=True)
    return out


async def listen(args):
    key, secret = credentials(args)
    token = listener_token(key, secret, args.room, "phone-" + secrets.token_hex(3))
    room = rtc.Room()
    tracks = asyncio.Queue()

    @room.on("track_subscribed")
    def _subscribed(track, publication, participant):
        if track.kind == rtc.TrackKind.KIND_AUDIO:
            tracks.put_nowait((track, publication, participant))

    await room.connect(args.url, token, rtc.RoomOptions(auto_subscribe=True))
    out = {"room": args.room, "tracks": []}
    try:
        try:
            track, pub, part = await asyncio.wait_for(tracks.get(), args.wait)
        except asyncio.TimeoutError:
            return emit(out)
        samples = await asyncio.wait_for(record(track, args.seconds), args.wait + args.seconds)
        rms = float(np.sqrt(np.mean(samples.astype(np.float64) ** 2))) if len(samples) else 0.0
        out["tracks"].append({
            "participant": part.identity,
            "name": pub.name,
            "source": int(pub.source),
            "frequency": round(dominant_frequency(samples), 1) if len(samples) else None,
            "rms": round(rms, 1),
            "seconds": round(len(samples) / RATE, 3),
        })
        return emit(out)
    finally:
        await room.disconnect()


async def stay(args):
    key, secret = credentials(args)
    identity = "phone-" + secrets.token_hex(3)
    room = rtc.Room()
    await room.connect(args.url, listener_token(key, secret, args.room, identity),
                       rtc.RoomOptions(auto_subscribe=True))
    emit({"joined": identity})
    try:
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    finally:
        await room.disconnect()
    return emit({"left": identity})


async def participants(args):
    key, secret = credentials(args)
    http = args.url.replace("ws://", "http://").replace("wss://", "https://")
    lk = api.LiveKitAPI(http, key, secret)
    try:
        res = await lk.room.list_participants(api.ListParticipantsRequest(room=args.room))
        return {"room": args.room, "participants": [
            {"identity": p.identity, "tracks": [t.name for t in p.tracks]}
            for p in res.participants]}
    except api.TwirpError as e:
        if e.code == "not_found":
            return {"room": args.room, "participants": []}
        raise
    finally:
        await lk.aclose()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("what", choices=["listen", "stay", "participants"])
    ap.add_argument("--url", required=True, help="ws://host:7880")
    ap.add_argument("--room", required=True)
    ap.add_argument("--data", help="data directory holding comms.json")
    ap.add_argument("--key")
    ap.add_argument("--secret")
    ap.add_argument("--seconds", type=float, default=1.0, help="how long to record")
    ap.add_argument("--wait", type=float, default=15.0, help="how long to wait for a track")
    args = ap.parse_args()
    if not (args.data or (args.key and args.secret)):
        ap.error("give --data or --key and --secret")
    run = {"listen": listen, "stay": stay, "participants": participants}[args.what]
    out = asyncio.run(run(args))
    if args.what == "participants":
        emit(out)
    return 1 if args.what == "listen" and not out["tracks"] else 0


if __name__ == "__main__":
    status = main()
    # The SDK's native runtime may panic while it is torn down at exit; the
    # answer is out by then, so leave without that teardown.
    sys.stdout.flush()
    os._exit(status)
