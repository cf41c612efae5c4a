// The queue's completion chime: two sine tones on Web Audio; the context closes after the second.
type AudioContextCtor = new () => AudioContext

function tone(ctx: AudioContext, hz: number, from: number, to: number, gain: number): OscillatorNode {
  const osc = ctx.createOscillator()
  const amp = ctx.createGain()
  osc.type = 'sine'
  osc.frequency.setValueAtTime(hz, ctx.currentTime + from)
  amp.gain.setValueAtTime(gain, ctx.currentTime + from)
  amp.gain.exponentialRampToValueAtTime(0.001, ctx.currentTime + to)
  osc.connect(amp)
  amp.connect(ctx.destination)
  osc.start(ctx.currentTime + from)
  osc.stop(ctx.currentTime + to)
  return osc
}

/** Plays the chime; answers the context (for tests) or null without audio support. */
export function playChime(): AudioContext | null {
  const w = window as unknown as { AudioContext?: AudioContextCtor; webkitAudioContext?: AudioContextCtor }
  const Ctor = w.AudioContext ?? w.webkitAudioContext
  if (!Ctor) return null
  try {
    const ctx = new Ctor()
    tone(ctx, 659.25, 0, 0.25, 0.18)
    const last = tone(ctx, 987.77, 0.12, 0.45, 0.22)
    last.onended = () => void ctx.close().catch(() => {})
    return ctx
  } catch (error) {
    console.error('Notification audio chime failed:', error)
    return null
  }
}
