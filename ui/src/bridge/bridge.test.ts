import { beforeEach, describe, expect, it } from 'vitest'
import { base64ToBytes, decodeReply, joinBytes } from './protocol'
import { appWindow, Channel, invoke, invokeBytes, listen } from './index'

// A stand-in for the host: records what the page posts and answers with a scripted reply.
const posted: Record<string, unknown>[] = []
let answer: (message: Record<string, unknown>) => unknown = () => '{"ok":true,"value":null}'

beforeEach(() => {
  posted.length = 0
  Object.assign(window, {
    __QUILLORA__: { token: 'tok' },
    webkit: {
      messageHandlers: {
        quillora: {
          // The page posts each call as one JSON text.
          postMessage: async (wire: unknown) => {
            if (typeof wire !== 'string') throw new Error(`posted ${typeof wire}, not JSON text`)
            const message = JSON.parse(wire) as Record<string, unknown>
            posted.push(message)
            return answer(message)
          },
        },
      },
    },
  })
})

const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes))

describe('reply decoding', () => {
  it.each([
    ['{"ok":true,"value":{"a":[1,2]}}', { ok: true, value: { a: [1, 2] } }],
    ['{"ok":true,"value":null}', { ok: true, value: null }],
    ['{"ok":false,"error":"Session \'x\' not found"}', { ok: false, error: "Session 'x' not found" }],
    ['not json', { ok: false, error: 'The backend sent an unreadable reply' }],
    ['{"value":1}', { ok: false, error: 'The backend sent an unreadable reply' }],
  ])('%s', (reply, decoded) => {
    expect(decodeReply(reply)).toEqual(decoded)
  })

  it('turns raw replies into bytes, whatever form they come in', () => {
    const bytes = [0, 1, 127, 128, 255]
    for (const raw of [b64(bytes), new Uint8Array(bytes), new Uint8Array(bytes).buffer]) {
      const decoded = decodeReply(typeof raw === 'string' ? `{"ok":true,"raw":"${raw}"}` : { ok: true, raw })
      expect(decoded.ok && Array.from(decoded.value as Uint8Array)).toEqual(bytes)
    }
  })

  it('turns a byte list sent as Base64 back into numbers', () => {
    expect(decodeReply(`{"ok":true,"list":"${b64([0, 7, 255])}"}`)).toEqual({ ok: true, value: [0, 7, 255] })
  })

  it('decodes every byte value from Base64', () => {
    const all = Array.from({ length: 256 }, (_, i) => i)
    expect(Array.from(base64ToBytes(b64(all)))).toEqual(all)
    expect(base64ToBytes('').length).toBe(0)
  })
})

describe('invoke', () => {
  it('posts the command with the page token and resolves its value', async () => {
    answer = () => '{"ok":true,"value":[1,"two"]}'
    await expect(invoke('sftp_list_local', { path: '/tmp' })).resolves.toEqual([1, 'two'])
    expect(posted[0]).toMatchObject({ kind: 'command', cmd: 'sftp_list_local', args: { path: '/tmp' }, token: 'tok' })
  })

  it('rejects with text, posting nothing, when an argument has no JSON form', async () => {
    const error = await invoke('sftp_list_local', { size: BigInt(1) }).catch((e) => e)
    expect(typeof error).toBe('string')
    expect(posted).toEqual([])
  })

  it('rejects with the plain error text', async () => {
    answer = () => '{"ok":false,"error":"Command nope not found"}'
    const error = await invoke('nope').catch((e) => e)
    expect(error).toBe('Command nope not found')
  })

  it('rejects with text when the host itself fails', async () => {
    answer = () => {
      throw new Error('host went away')
    }
    await expect(invoke('x')).rejects.toBe('host went away')
  })

  it('rejects with text when there is no host', async () => {
    Object.assign(window, { __QUILLORA__: undefined })
    await expect(invoke('x')).rejects.toBe('The backend is not available')
  })

  it('delivers the events an answer carries before its caller sees it, also with an error', async () => {
    const order: string[] = []
    const unlisten = await listen<number>('sftp:progress:t1', (e) => order.push(`event ${e.payload}`))
    answer = () => '{"ok":true,"value":7,"events":[["sftp:progress:t1",1],["other",0],["sftp:progress:t1",2]]}'
    await invoke('sftp_upload').then((value) => order.push(`value ${value}`))
    answer = () => '{"ok":false,"error":"gone","events":[["sftp:progress:t1",3]]}'
    await invoke('sftp_upload').catch((error) => order.push(`error ${error}`))
    unlisten()
    expect(order).toEqual(['event 1', 'event 2', 'value 7', 'event 3', 'error gone'])
  })

  it('passes a raw reply on as bytes', async () => {
    answer = () => `{"ok":true,"raw":"${b64([9, 8, 7])}"}`
    const bytes = await invoke<Uint8Array>('ssh_attach_stdout')
    expect(bytes).toBeInstanceOf(Uint8Array)
    expect(Array.from(bytes)).toEqual([9, 8, 7])
  })
})

describe('byte answers', () => {
  const pattern = (n: number) => Uint8Array.from({ length: n }, (_, i) => (i * 7) % 251)
  const piecesOf = (bytes: Uint8Array, size: number) =>
    Array.from({ length: Math.ceil(bytes.length / size) }, (_, i) => bytes.subarray(i * size, (i + 1) * size))
  // The host sends a big answer as messages numbered by the call and answers how many bytes to wait for.
  function streamed(bytes: Uint8Array, list: boolean, when: 'before' | 'after' | 'around') {
    answer = (message) => {
      const id = message.id as number
      const pieces = piecesOf(bytes, 1000)
      const send = (ps: Uint8Array[]) => ps.forEach((p) => window.__quilloraChannels!(id, p))
      const half = when === 'before' ? pieces.length : when === 'after' ? 0 : 1
      send(pieces.slice(0, half))
      setTimeout(() => send(pieces.slice(half)), 0)
      return JSON.stringify({ ok: true, stream: { length: bytes.length, list } })
    }
  }

  it.each(['before', 'after', 'around'] as const)(
    'arrive whole as one Uint8Array with pieces %s the answer',
    async (when) => {
      const bytes = pattern(4500)
      streamed(bytes, true, when)
      const got = await invokeBytes('sftp_read_file_binary', { sessionId: 's', path: '/a.png' })
      expect(got).toBeInstanceOf(Uint8Array)
      expect(got).toEqual(bytes)
    },
  )

  it('keep the shape the command answers for invoke: a list of numbers, or the bytes', async () => {
    const bytes = pattern(2500)
    streamed(bytes, true, 'around')
    const list = await invoke<number[]>('sftp_read_file_binary')
    expect(Array.isArray(list) && list.length).toBe(2500)
    expect(list).toEqual(Array.from(bytes))
    streamed(bytes, false, 'around')
    expect(await invoke('ssh_attach_stdout')).toEqual(bytes)
  })

  it('never mix with a channel: calls and channels are numbered apart', async () => {
    const got: number[] = []
    const channel = new Channel((b) => got.push(b.length))
    answer = (message) => {
      expect(message.id).not.toBe(channel.id)
      window.__quilloraChannels!(channel.id, new Uint8Array(3))
      window.__quilloraChannels!(message.id as number, new Uint8Array([5, 6]))
      return '{"ok":true,"stream":{"length":2,"list":false}}'
    }
    expect(Array.from(await invokeBytes('x'))).toEqual([5, 6])
    expect(got).toEqual([3])
    channel.close()
  })

  it('answered inline are bytes too', async () => {
    answer = () => `{"ok":true,"list":"${b64([0, 7, 255])}"}`
    expect(Array.from(await invokeBytes('sftp_read_local_file_binary'))).toEqual([0, 7, 255])
    answer = () => '{"ok":true,"value":[1,2]}'
    expect(Array.from(await invokeBytes('sftp_read_local_file_binary'))).toEqual([1, 2])
  })

  it('join pieces into exactly the announced length', () => {
    expect(Array.from(joinBytes([new Uint8Array([1, 2]), new Uint8Array([3, 4, 5])], 4))).toEqual([1, 2, 3, 4])
    const one = new Uint8Array([9])
    expect(joinBytes([one], 1)).toBe(one)
    expect(joinBytes([], 0).length).toBe(0)
  })
})

describe('channels', () => {
  it('serialise as a reference and get their messages in order', async () => {
    const got: number[][] = []
    const channel = new Channel((bytes) => got.push(Array.from(bytes)))
    const other = new Channel(() => got.push([-1]))
    await invoke('ssh_attach_stdout', { sessionId: 's', onData: channel })
    expect(posted[0].args).toEqual({ sessionId: 's', onData: { __channel: channel.id } })
    const send = (id: number, bytes: number[]) => window.__quilloraChannels!(id, new Uint8Array(bytes))
    send(channel.id, [1, 2])
    send(channel.id, [])
    send(other.id, [5])
    send(channel.id, [3])
    send(9999, [7]) // a channel this page does not know
    expect(got).toEqual([[1, 2], [], [-1], [3]])
  })

  it('stop receiving when closed and tell the host', async () => {
    const got: Uint8Array[] = []
    const channel = new Channel((bytes) => got.push(bytes))
    channel.close()
    window.__quilloraChannels!(channel.id, new Uint8Array([1]))
    expect(got).toEqual([])
    await Promise.resolve()
    expect(posted.at(-1)).toMatchObject({ kind: 'shell', op: 'channel.close', args: { id: channel.id } })
  })
})

describe('events', () => {
  it('reach listeners in order until they unlisten', async () => {
    const seen: unknown[] = []
    const unlisten = await listen<{ n: number }>('tick', (e) => seen.push(e))
    window.__quilloraDeliver!([
      ['tick', { n: 1 }],
      ['other', { n: 0 }],
      ['tick', { n: 2 }],
    ])
    unlisten()
    window.__quilloraDeliver!([['tick', { n: 3 }]])
    expect(seen).toEqual([
      { event: 'tick', payload: { n: 1 } },
      { event: 'tick', payload: { n: 2 } },
    ])
  })

  it('keep other listeners going when one throws', async () => {
    const seen: number[] = []
    const a = await listen('e', () => {
      throw new Error('boom')
    })
    const b = await listen<number>('e', (e) => seen.push(e.payload))
    window.__quilloraDeliver!([['e', 1]])
    a()
    b()
    expect(seen).toEqual([1])
  })

  it('report window resizes with the new size', async () => {
    const sizes: unknown[] = []
    const unlisten = await appWindow.onResized((size) => sizes.push(size))
    window.__quilloraDeliver!([['window:resized', { width: 800, height: 600 }]])
    unlisten()
    expect(sizes).toEqual([{ width: 800, height: 600 }])
  })
})

describe('window operations', () => {
  it('post shell operations', async () => {
    answer = (m) => (m.op === 'window.is_maximized' ? '{"ok":true,"value":true}' : '{"ok":true,"value":null}')
    await appWindow.startResizeDragging('SouthEast')
    await expect(appWindow.isMaximized()).resolves.toBe(true)
    expect(posted.map((m) => [m.kind, m.op, m.args])).toEqual([
      ['shell', 'window.start_resize_dragging', { edge: 'SouthEast' }],
      ['shell', 'window.is_maximized', {}],
    ])
  })
})

describe('the fake bridge for component tests', () => {
  it('offers what the real module offers', async () => {
    const real = await import('./index')
    const fake = await import('./fake')
    for (const name of Object.keys(real)) expect(fake, name).toHaveProperty(name)
    expect(Object.keys(fake.appWindow).sort()).toEqual(Object.keys(real.appWindow).sort())
  })

  it('answers registered commands and rejects others with text', async () => {
    const { fakeBridge, invoke: fakeInvoke, listen: fakeListen } = await import('./fake')
    fakeBridge.reset()
    fakeBridge.handle('ok', (args) => ({ got: args }))
    fakeBridge.handle('bad', () => {
      throw new Error('nope')
    })
    await expect(fakeInvoke('ok', { a: 1 })).resolves.toEqual({ got: { a: 1 } })
    await expect(fakeInvoke('bad')).rejects.toBe('nope')
    await expect(fakeInvoke('missing')).rejects.toBe('Command missing not found')
    const seen: unknown[] = []
    const unlisten = await fakeListen('e', (e) => seen.push(e.payload))
    fakeBridge.emit('e', 1)
    unlisten()
    fakeBridge.emit('e', 2)
    expect(seen).toEqual([1])
  })
})
