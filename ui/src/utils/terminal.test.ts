import { describe, expect, it, vi } from 'vitest'
import { binaryInputBytes, InputSender, isUsableSize, OutputQueue, terminalKey, toOutputBytes } from './terminal'

describe('toOutputBytes', () => {
  const bytes = new Uint8Array([104, 105])
  it.each([
    ['bytes', bytes, [104, 105]],
    ['a buffer', bytes.buffer, [104, 105]],
    ['a view of part of a buffer', new DataView(new Uint8Array([0, 104, 105, 0]).buffer, 1, 2), [104, 105]],
    ['numbers', [0, 255], [0, 255]],
    ['text', 'hé', [104, 0xc3, 0xa9]],
    ['empty bytes', new Uint8Array(0), null],
    ['empty text', '', null],
    ['an empty list', [], null],
    ['null', null, null],
    ['an object', { a: 1 }, null],
  ])('%s', (_what, chunk, expected) => {
    const out = toOutputBytes(chunk)
    expect(out && Array.from(out)).toEqual(expected)
  })
})

describe('OutputQueue', () => {
  it('keeps one write pending and merges what arrives meanwhile, in order', () => {
    const writes: { bytes: number[]; done: () => void }[] = []
    const queue = new OutputQueue((bytes, done) => writes.push({ bytes: Array.from(bytes), done }))
    queue.push(new Uint8Array([1]))
    for (let i = 2; i <= 100; i++) queue.push(new Uint8Array([i]))
    expect(writes).toHaveLength(1)
    writes[0].done()
    expect(writes.map((w) => w.bytes.length)).toEqual([1, 99])
    expect(writes.flatMap((w) => w.bytes)).toEqual(Array.from({ length: 100 }, (_, i) => i + 1))
    writes[1].done()
    queue.push(new Uint8Array([7]))
    expect(writes.at(-1)!.bytes).toEqual([7])
  })

  it('writes nothing queued after it was cleared', () => {
    const write = vi.fn()
    const queue = new OutputQueue(write)
    queue.push(new Uint8Array([1]))
    queue.push(new Uint8Array([2]))
    queue.clear()
    write.mock.calls[0][1]()
    expect(write).toHaveBeenCalledTimes(1)
  })
})

describe('InputSender', () => {
  const motion = (x: number, y: number) => `\x1b[<35;${x};${y}M`

  function sender(fail = false) {
    const sent: string[] = []
    const pending: (() => void)[] = []
    const s = new InputSender((text) => {
      sent.push(text)
      return new Promise<void>((resolve, reject) => pending.push(() => (fail ? reject('Session gone') : resolve())))
    })
    const finish = async () => {
      pending.shift()!()
      await new Promise((r) => setTimeout(r))
    }
    return { s, sent, finish }
  }

  it('sends what was typed during a send as one next call', async () => {
    const { s, sent, finish } = sender()
    s.push('l')
    s.push('s')
    s.push(' -la\r')
    expect(sent).toEqual(['l'])
    await finish()
    expect(sent).toEqual(['l', 's -la\r'])
    await finish()
    s.push('x')
    expect(sent).toEqual(['l', 's -la\r', 'x'])
  })

  it('sends only the latest pointer position of a burst of motion reports', async () => {
    const { s, sent, finish } = sender()
    s.push('a')
    for (let i = 1; i <= 20; i++) s.push(motion(i, i) + (i % 2 ? '' : motion(i, i + 1)))
    await finish()
    expect(sent).toEqual(['a', motion(20, 20) + motion(20, 21)])
  })

  it('keeps keys typed between motion reports', async () => {
    const { s, sent, finish } = sender()
    s.push('a')
    s.push(motion(1, 1))
    s.push('q')
    s.push(motion(2, 2))
    await finish()
    expect(sent[1]).toBe(motion(1, 1) + 'q' + motion(2, 2))
  })

  it('logs a failed send and goes on with the next text, never resending', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const { s, sent, finish } = sender(true)
    s.push('a')
    s.push('b')
    await finish()
    await finish()
    expect(sent).toEqual(['a', 'b'])
    expect(error).toHaveBeenCalledWith('Failed to write STDIN to SSH session:', 'Session gone')
    error.mockRestore()
  })
})

describe('terminalKey', () => {
  const key = (key: string, code: string, mods: string) => ({
    key,
    code,
    ctrlKey: mods.includes('c'),
    altKey: mods.includes('a'),
    shiftKey: mods.includes('s'),
    metaKey: mods.includes('m'),
  })
  it.each([
    [key('C', 'KeyC', 'cs'), 'copy'],
    [key('c', 'KeyC', 'm'), 'copy'],
    [key('c', 'KeyC', 'c'), null],
    [key('c', 'KeyC', 'ms'), null],
    [key('C', 'KeyC', 'csa'), null],
    [key('V', 'KeyV', 'cs'), 'paste'],
    [key('v', 'KeyV', 'm'), 'paste'],
    [key('v', 'KeyV', 'c'), null],
    [key('=', 'Equal', 'c'), 'zoomIn'],
    [key('+', 'Equal', 'cs'), 'zoomIn'],
    [key('+', 'NumpadAdd', 'm'), 'zoomIn'],
    [key('-', 'Minus', 'c'), 'zoomOut'],
    [key('_', 'Minus', 'cs'), 'zoomOut'],
    [key('0', 'Digit0', 'c'), 'zoomReset'],
    [key(')', 'Digit0', 'cs'), null],
    [key('0', 'Numpad0', 'm'), 'zoomReset'],
    [key('=', 'Equal', 'ca'), null],
    [key('=', 'Equal', ''), null],
  ])('%o -> %s', (event, action) => {
    expect(terminalKey(event)).toBe(action)
  })
})

describe('small helpers', () => {
  it('reduces binary input to its low 8 bits', () => {
    expect(binaryInputBytes('\x00\x7f\xff\u0141')).toEqual([0, 127, 255, 0x41])
  })

  it.each([
    [11, 3, true],
    [10, 24, false],
    [80, 2, false],
  ])('%i x %i is sent: %s', (cols, rows, usable) => {
    expect(isUsableSize(cols, rows)).toBe(usable)
  })
})
