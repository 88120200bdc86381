// ambrel-bench-phones: many phones listening to one room, for the capacity
// part of scripts/bench and the end-to-end capacity test. One process joins
// --phones subscriber participants to --room of the media server at --url,
// each with a token it makes from --key and --secret, subscribes them to the
// audio they find there and counts the RTP packets each receives, without
// decoding them.
//
//	ambrel-bench-phones --url ws://10.77.9.2:7880 --key K --secret S \
//	    --room feed-1 --phones 300 --seconds 30
//
// Joins are paced (--rate per second). Once every phone has joined or failed,
// --settle seconds more have passed and every phone that joined has its
// track (or --track-wait seconds more have passed), it measures for
// --seconds. It prints one JSON line per second while it runs ({"t": ...}),
// one with "phase": "window" as the window starts and, at the end, one line
// with "final": true, then leaves the room and exits. SIGTERM, SIGINT, or
// the end of standard input when that is a pipe, end the run early (the
// final line still comes, for what was measured).
//
// The final line: phones asked for, joined, failed (with the first errors),
// subscribed (phones that got an audio track), udp / tcp / unknown (the
// transport of each subscribed phone's selected ICE candidate pair, read at
// the start of the window), window_s, packets (received by all phones in
// the window), lost (packets missing by sequence number), delivery
// (packets / (packets + lost)), expected (phones subscribed x 50 packets/s x
// window: the feed sends 20 ms Opus) and rate (packets / expected: below 1
// also when the server falls behind; at the window's edges a phone may miss
// or gain one packet), silent (subscribed phones that got nothing in the
// window), worst_phone (the lowest delivery of one phone, 0 for a silent
// one), worst_gap_ms (the longest time between two packets of one phone in
// the window), bytes (of the RTP packets received in the window, headers
// included), codecs (how many subscribed phones got each codec), cpu_s (this
// process's CPU time in the window) and rss_kb (its resident memory). With
// --red the phones offer RED before Opus, as browsers do.
package main

import (
	"bufio"
	"encoding/binary"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"log"
	"os"
	"os/signal"
	"sync"
	"syscall"
	"time"

	"github.com/go-logr/stdr"
	"github.com/livekit/protocol/livekit"
	protoLogger "github.com/livekit/protocol/logger"
	lksdk "github.com/livekit/server-sdk-go/v2"
	"github.com/pion/webrtc/v4"
)

// The feed's packet rate: one 20 ms Opus frame per packet.
const packetsPerSecond = 50

// counter is what one phone has received; guarded by mu.
type counter struct {
	mu       sync.Mutex
	packets  int64
	lost     int64 // packets skipped by sequence number
	bytes    int64 // of the RTP packets counted, headers included
	lastSeq  uint16
	lastAt   time.Time
	worstGap time.Duration
}

// packet counts one packet of size bytes with sequence number seq arriving
// at now.
func (c *counter) packet(seq uint16, size int, now time.Time) {
	c.mu.Lock()
	defer c.mu.Unlock()
	if !c.lastAt.IsZero() {
		if d := int64(seq - c.lastSeq); d > 1 && d < 1<<15 {
			c.lost += d - 1
		}
		if gap := now.Sub(c.lastAt); gap > c.worstGap {
			c.worstGap = gap
		}
	}
	c.packets++
	c.bytes += int64(size)
	c.lastSeq = seq
	c.lastAt = now
}

// restart forgets the counts so far, keeping the last packet for the next gap.
func (c *counter) restart(now time.Time) {
	c.mu.Lock()
	defer c.mu.Unlock()
	c.packets, c.lost, c.bytes, c.worstGap = 0, 0, 0, 0
	if !c.lastAt.IsZero() {
		c.lastAt = now
	}
}

// read returns the counts and, as the worst gap, also the time since the
// last packet if that is longer.
func (c *counter) read(now time.Time) (packets, lost, bytes int64, worstGap time.Duration) {
	c.mu.Lock()
	defer c.mu.Unlock()
	worstGap = c.worstGap
	if !c.lastAt.IsZero() && now.Sub(c.lastAt) > worstGap {
		worstGap = now.Sub(c.lastAt)
	}
	return c.packets, c.lost, c.bytes, worstGap
}

type phone struct {
	room       *lksdk.Room
	count      counter
	mu         sync.Mutex
	subscribed bool   // guarded by mu
	mime       string // the track's codec; guarded by mu
}

func (p *phone) isSubscribed() bool {
	p.mu.Lock()
	defer p.mu.Unlock()
	return p.subscribed
}

// drain reads the track's packets until it ends, counting them.
func (p *phone) drain(track *webrtc.TrackRemote) {
	p.mu.Lock()
	p.subscribed = true
	p.mu.Unlock()
	buf := make([]byte, 1500)
	// The codec is known once the first packet is in.
	first := true
	for {
		n, _, err := track.Read(buf)
		if err != nil {
			return
		}
		if first {
			first = false
			p.mu.Lock()
			p.mime = track.Codec().MimeType
			p.mu.Unlock()
		}
		if n >= 4 {
			p.count.packet(binary.BigEndian.Uint16(buf[2:4]), n, time.Now())
		}
	}
}

// transport is "udp" or "tcp" for the selected candidate pair of the phone's
// receiving peer connection, or "unknown".
func (p *phone) transport() string {
	pc := p.room.LocalParticipant.GetSubscriberPeerConnection()
	if pc == nil {
		return "unknown"
	}
	for _, r := range pc.GetReceivers() {
		dtls := r.Transport()
		if dtls == nil || dtls.ICETransport() == nil {
			continue
		}
		pair, err := dtls.ICETransport().GetSelectedCandidatePair()
		if err != nil || pair == nil || pair.Local == nil {
			continue
		}
		return pair.Local.Protocol.String()
	}
	return "unknown"
}

type run struct {
	url, key, secret, room string
	timeout                time.Duration
	codecs                 []livekit.Codec // nil: the SDK's own

	mu     sync.Mutex
	phones []*phone
	failed int
	errors map[string]int
}

func (r *run) join(i int) {
	p := &phone{}
	cb := &lksdk.RoomCallback{ParticipantCallback: lksdk.ParticipantCallback{
		OnTrackSubscribed: func(track *webrtc.TrackRemote, _ *lksdk.RemoteTrackPublication,
			_ *lksdk.RemoteParticipant) {
			if track.Kind() == webrtc.RTPCodecTypeAudio {
				go p.drain(track)
			}
		},
	}}
	room, err := lksdk.ConnectToRoom(r.url, lksdk.ConnectInfo{
		APIKey: r.key, APISecret: r.secret, RoomName: r.room,
		ParticipantIdentity: fmt.Sprintf("phone-%d", i),
	}, cb, lksdk.WithConnectTimeout(r.timeout), lksdk.WithCodecs(r.codecs))
	r.mu.Lock()
	defer r.mu.Unlock()
	if err != nil {
		r.failed++
		// A few distinct reasons are enough to tell what went wrong.
		if _, seen := r.errors[err.Error()]; seen || len(r.errors) < 5 {
			r.errors[err.Error()]++
		}
		return
	}
	p.room = room
	r.phones = append(r.phones, p)
}

func (r *run) joined() []*phone {
	r.mu.Lock()
	defer r.mu.Unlock()
	return append([]*phone(nil), r.phones...)
}

// waitPhase calls report at every tick until end delivers or stop is closed.
func waitPhase[T any](end <-chan T, stop <-chan struct{}, tick <-chan time.Time, report func()) {
	for {
		select {
		case <-end:
			return
		case <-stop:
			return
		case <-tick:
			report()
		}
	}
}

func allSubscribed(phones []*phone) bool {
	for _, p := range phones {
		if !p.isSubscribed() {
			return false
		}
	}
	return true
}

func cpuSeconds() float64 {
	var u syscall.Rusage
	if syscall.Getrusage(syscall.RUSAGE_SELF, &u) != nil {
		return 0
	}
	return time.Duration(u.Utime.Nano() + u.Stime.Nano()).Seconds()
}

func rssKB() int64 {
	f, err := os.Open("/proc/self/status")
	if err != nil {
		return 0
	}
	defer f.Close()
	var kb int64
	s := bufio.NewScanner(f)
	for s.Scan() {
		if _, err := fmt.Sscanf(s.Text(), "VmRSS: %d kB", &kb); err == nil {
			return kb
		}
	}
	return 0
}

func emit(v map[string]any) {
	b, _ := json.Marshal(v)
	fmt.Println(string(b))
}

// stopSignal is closed on SIGTERM, SIGINT, or the end of standard input when
// that is a pipe.
func stopSignal() <-chan struct{} {
	stop := make(chan struct{})
	var once sync.Once
	end := func() { once.Do(func() { close(stop) }) }
	sigs := make(chan os.Signal, 1)
	signal.Notify(sigs, syscall.SIGTERM, syscall.SIGINT)
	go func() { <-sigs; end() }()
	if st, err := os.Stdin.Stat(); err == nil && st.Mode()&os.ModeNamedPipe != 0 {
		go func() { _, _ = io.Copy(io.Discard, os.Stdin); end() }()
	}
	return stop
}

func main() {
	url := flag.String("url", "", "the media server, ws://host:port")
	key := flag.String("key", "", "API key")
	secret := flag.String("secret", "", "API secret")
	room := flag.String("room", "", "the room of the feed")
	n := flag.Int("phones", 100, "how many phones join")
	rate := flag.Float64("rate", 20, "joins per second")
	settle := flag.Float64("settle", 3, "seconds between the last join and the window")
	seconds := flag.Float64("seconds", 30, "the measuring window, seconds")
	timeout := flag.Float64("join-timeout", 20, "seconds one join may take")
	trackWait := flag.Float64("track-wait", 30, "seconds after --settle to wait for every "+
		"joined phone's track")
	red := flag.Bool("red", false, "the phones offer RED before Opus, as browsers do "+
		"(default: the SDK's codecs, Opus without RED)")
	verbose := flag.Bool("v", false, "the SDK's own log lines on standard error")
	flag.Parse()
	if *url == "" || *key == "" || *secret == "" || *room == "" || *n < 1 || *rate <= 0 {
		fmt.Fprintln(os.Stderr, "usage: ambrel-bench-phones --url ws://... --key K --secret S "+
			"--room R [--phones N] [--rate R] [--seconds S]")
		os.Exit(2)
	}
	if !*verbose {
		lksdk.SetLogger(protoLogger.LogRLogger(stdr.New(log.New(io.Discard, "", 0))))
	}
	stop := stopSignal()
	r := &run{url: *url, key: *key, secret: *secret, room: *room,
		timeout: time.Duration(*timeout * float64(time.Second)), errors: map[string]int{}}
	if *red {
		r.codecs = []livekit.Codec{{Mime: "audio/red"}, {Mime: "audio/opus"}}
	}
	start := time.Now()
	lastPackets := int64(0)
	status := func(phase string) {
		phones := r.joined()
		subscribed, packets := 0, int64(0)
		for _, p := range phones {
			if p.isSubscribed() {
				subscribed++
			}
			got, _, _, _ := p.count.read(time.Now())
			packets += got
		}
		r.mu.Lock()
		failed := r.failed
		r.mu.Unlock()
		emit(map[string]any{"t": time.Since(start).Round(time.Millisecond).Seconds(),
			"phase": phase, "joined": len(phones), "failed": failed, "subscribed": subscribed,
			"packets_per_s": packets - lastPackets, "cpu_s": cpuSeconds(), "rss_kb": rssKB()})
		lastPackets = packets
	}
	tick := time.NewTicker(time.Second)
	defer tick.Stop()
	stopped := func() bool {
		select {
		case <-stop:
			return true
		default:
			return false
		}
	}

	// Joining, at the paced rate; every join runs on its own.
	var joins sync.WaitGroup
	pace := time.NewTicker(time.Duration(float64(time.Second) / *rate))
	for i := 0; i < *n && !stopped(); i++ {
		joins.Add(1)
		go func(i int) { defer joins.Done(); r.join(i) }(i)
		select {
		case <-pace.C:
		case <-tick.C:
			status("joining")
			<-pace.C
		case <-stop:
		}
	}
	pace.Stop()
	done := make(chan struct{})
	go func() { joins.Wait(); close(done) }()
	waitPhase(done, stop, tick.C, func() { status("joining") })
	// Settling: at least --settle seconds, and until every phone that joined
	// has its track, for up to --track-wait seconds more.
	settleEnd := time.After(time.Duration(*settle * float64(time.Second)))
	waitEnd := time.After(time.Duration((*settle + *trackWait) * float64(time.Second)))
	settled := false
	for settling := !stopped(); settling; {
		select {
		case <-settleEnd:
			settled = true
		case <-waitEnd:
			settling = false
		case <-tick.C:
			status("settling")
		case <-stop:
			settling = false
		}
		if settled && allSubscribed(r.joined()) {
			settling = false
		}
	}

	// The window.
	phones := r.joined()
	transports := map[string]int{"udp": 0, "tcp": 0, "unknown": 0}
	windowStart := time.Now()
	subscribed := []*phone{}
	for _, p := range phones {
		p.count.restart(windowStart)
		if p.isSubscribed() {
			subscribed = append(subscribed, p)
			transports[p.transport()]++
		}
	}
	emit(map[string]any{"t": time.Since(start).Round(time.Millisecond).Seconds(),
		"phase": "window", "joined": len(phones), "subscribed": len(subscribed),
		"udp": transports["udp"], "tcp": transports["tcp"], "unknown": transports["unknown"]})
	cpu0 := cpuSeconds()
	lastPackets = 0
	windowEnd := time.After(time.Duration(*seconds * float64(time.Second)))
	waitPhase(windowEnd, stop, tick.C, func() { status("measuring") })
	now := time.Now()
	window := now.Sub(windowStart).Seconds()
	var packets, lost, bytes int64
	var worstGap time.Duration
	mimes := map[string]int{}
	silent, worstPhone := 0, 1.0
	perPhone := float64(packetsPerSecond) * window
	for _, p := range subscribed {
		got, missing, size, gap := p.count.read(now)
		packets += got
		bytes += size
		p.mu.Lock()
		mimes[p.mime]++
		p.mu.Unlock()
		lost += missing
		if gap > worstGap {
			worstGap = gap
		}
		if got == 0 {
			silent++
		}
		if got == 0 {
			worstPhone = 0
		} else if d := float64(got) / float64(got+missing); d < worstPhone {
			worstPhone = d
		}
	}
	expected := perPhone * float64(len(subscribed))
	delivery, byClock := 0.0, 0.0
	if packets > 0 {
		delivery = float64(packets) / float64(packets+lost)
	}
	if expected > 0 {
		byClock = float64(packets) / expected
	}
	r.mu.Lock()
	failed, errors := r.failed, map[string]int{}
	for k, v := range r.errors {
		errors[k] = v
	}
	r.mu.Unlock()
	emit(map[string]any{"final": true, "phones": *n, "joined": len(phones), "failed": failed,
		"errors": errors, "subscribed": len(subscribed), "udp": transports["udp"],
		"tcp": transports["tcp"], "unknown": transports["unknown"], "window_s": window,
		"packets": packets, "lost": lost, "delivery": delivery,
		"bytes": bytes, "codecs": mimes,
		"expected": int64(expected), "rate": byClock,
		"silent": silent, "worst_phone": worstPhone,
		"worst_gap_ms": worstGap.Milliseconds(),
		"cpu_s":        cpuSeconds() - cpu0, "rss_kb": rssKB()})

	// Leaving, a few at a time so the server isn't hit all at once.
	leave := make(chan struct{}, 32)
	var left sync.WaitGroup
	for _, p := range phones {
		left.Add(1)
		leave <- struct{}{}
		go func(p *phone) { defer left.Done(); p.room.Disconnect(); <-leave }(p)
	}
	leaveDone := make(chan struct{})
	go func() { left.Wait(); close(leaveDone) }()
	select {
	case <-leaveDone:
	case <-time.After(15 * time.Second):
	}
}
