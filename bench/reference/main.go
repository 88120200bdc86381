// ambrel-bench-reference: the yardstick for scripts/bench. One process that
// keeps N LiveKit participants, each publishing one Opus track read from the
// Ogg Opus output of its own ffmpeg, using LiveKit's Go SDK.
//
// Reads one JSON document on standard input:
//
//	{"url": "ws://...", "ffmpeg": [args...], "feeds": [{"token": "...", "label": "..."}]}
//
// prints {"live": N} once every track is published, then runs until standard
// input ends, disconnects everyone and exits.
package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"io"
	"os"
	"os/exec"
	"sync"
	"time"

	"github.com/livekit/protocol/livekit"
	lksdk "github.com/livekit/server-sdk-go/v2"
	"github.com/pion/webrtc/v4"
)

type feed struct {
	Token string `json:"token"`
	Label string `json:"label"`
}

type config struct {
	URL    string   `json:"url"`
	FFmpeg []string `json:"ffmpeg"`
	Feeds  []feed   `json:"feeds"`
}

type participant struct {
	room *lksdk.Room
	cmd  *exec.Cmd
}

func start(cfg *config, f feed) (*participant, error) {
	room, err := lksdk.ConnectToRoomWithToken(cfg.URL, f.Token, &lksdk.RoomCallback{},
		lksdk.WithAutoSubscribe(false))
	if err != nil {
		return nil, fmt.Errorf("join: %w", err)
	}
	cmd := exec.Command(cfg.FFmpeg[0], cfg.FFmpeg[1:]...)
	cmd.Stderr = os.Stderr
	out, err := cmd.StdoutPipe()
	if err != nil {
		room.Disconnect()
		return nil, err
	}
	if err := cmd.Start(); err != nil {
		room.Disconnect()
		return nil, fmt.Errorf("ffmpeg: %w", err)
	}
	p := &participant{room: room, cmd: cmd}
	track, err := lksdk.NewLocalReaderTrack(out, webrtc.MimeTypeOpus,
		lksdk.ReaderTrackWithFrameDuration(20*time.Millisecond))
	if err != nil {
		p.stop()
		return nil, fmt.Errorf("track: %w", err)
	}
	_, err = room.LocalParticipant.PublishTrack(track, &lksdk.TrackPublicationOptions{
		Name:   f.Label,
		Source: livekit.TrackSource_MICROPHONE,
	})
	if err != nil {
		p.stop()
		return nil, fmt.Errorf("publish: %w", err)
	}
	return p, nil
}

func (p *participant) stop() {
	p.room.Disconnect()
	if p.cmd.Process != nil {
		_ = p.cmd.Process.Kill()
		_ = p.cmd.Wait()
	}
}

func main() {
	in := bufio.NewReader(os.Stdin)
	line, err := in.ReadBytes('\n')
	if err != nil && len(line) == 0 {
		fmt.Fprintln(os.Stderr, "no configuration on standard input")
		os.Exit(2)
	}
	var cfg config
	if err := json.Unmarshal(line, &cfg); err != nil || len(cfg.FFmpeg) == 0 {
		fmt.Fprintln(os.Stderr, "bad configuration:", err)
		os.Exit(2)
	}

	parts := make([]*participant, len(cfg.Feeds))
	errs := make([]error, len(cfg.Feeds))
	var wg sync.WaitGroup
	for i, f := range cfg.Feeds {
		wg.Add(1)
		go func(i int, f feed) {
			defer wg.Done()
			parts[i], errs[i] = start(&cfg, f)
		}(i, f)
	}
	wg.Wait()
	failed := 0
	for i, err := range errs {
		if err != nil {
			failed++
			fmt.Fprintf(os.Stderr, "feed %s: %v\n", cfg.Feeds[i].Label, err)
		}
	}
	if failed == 0 {
		fmt.Printf("{\"live\": %d}\n", len(parts))
	} else {
		fmt.Printf("{\"failed\": %d}\n", failed)
	}

	_, _ = io.Copy(io.Discard, in)
	for _, p := range parts {
		if p != nil {
			wg.Add(1)
			go func(p *participant) { defer wg.Done(); p.stop() }(p)
		}
	}
	wg.Wait()
}
