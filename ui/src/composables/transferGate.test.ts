import { sftpUpload, transferGateRun } from '@/bridge/commands'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { fakeBridge } from '@/bridge/fake'
import { TransferGate } from './transferGate'

vi.mock('@/bridge', () => import('@/bridge/fake'))

const gateCalls = () => fakeBridge.calls.filter((c) => c.cmd === transferGateRun.commandName).map((c) => c.args)
const sent = () => fakeBridge.calls.filter((c) => c.cmd === sftpUpload.commandName).map((c) => c.args.transferId)

describe('a transfer gate at a pause', () => {
  beforeEach(() => {
    fakeBridge.reset()
    fakeBridge.handle(sftpUpload, () => null)
  })

  it("takes back a file sent in the pause's own turn, and the next call reopens the closed gate", async () => {
    const gate = new TransferGate('g1', 2, 0)
    await gate.attach(() => {})
    const before = gate.send(sftpUpload.commandName, { transferId: 'a' })
    gate.withdraw()
    expect(await before).toEqual({ error: null, withdrawn: true })
    expect(gateCalls()).toEqual([])

    // A call that reaches the backend after the pause's withdrawal (sent just before it) starts nothing.
    const late = await transferGateRun({
      gate: 'g1',
      width: 2,
      command: sftpUpload.commandName,
      files: [{ transferId: 'b' }],
    })
    expect(late).toEqual([{ gate: 'g1', transfer_id: 'b', error: null, withdrawn: true }])

    // After the resume the page's next call opens the gate again; one call more stays open.
    expect(await gate.send(sftpUpload.commandName, { transferId: 'a' })).toEqual({ error: null, withdrawn: false })
    expect(await gate.send(sftpUpload.commandName, { transferId: 'c' })).toEqual({ error: null, withdrawn: false })
    expect(gateCalls().map((c) => c.reopen)).toEqual([undefined, true, undefined])
    expect(sent()).toEqual(['a', 'c'])
    gate.detach()
  })

  it('a cancel of chosen files closes nothing', async () => {
    const gate = new TransferGate('g2', 1, 0)
    gate.withdraw(['x'])
    expect(await gate.send(sftpUpload.commandName, { transferId: 'y' })).toEqual({ error: null, withdrawn: false })
    expect(gateCalls()[0].reopen).toBeUndefined()
  })
})

interface Pending {
  args: Record<string, unknown>
  resolve: (ends: unknown) => void
  reject: (error: unknown) => void
}

// The backend ends files as the test lets them: each upload waits for its own release.
describe('a transfer gate refilled in groups', () => {
  const release = new Map<string, () => void>()
  beforeEach(() => {
    fakeBridge.reset()
    release.clear()
    fakeBridge.handle(
      sftpUpload,
      ({ transferId }) => new Promise<void>((resolve) => release.set(String(transferId), resolve)),
    )
  })
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0))
  const filesOfCalls = () => gateCalls().map((c) => (c.files as { transferId: string }[]).map((f) => f.transferId))

  it('holds newly ready files while the backend has more than its refill mark, then sends them in one call', async () => {
    const gate = new TransferGate('g3', 1, 2)
    await gate.attach(() => {})
    const ends = ['a', 'b', 'c', 'd'].map((id) => gate.send(sftpUpload.commandName, { transferId: id }))
    await settle()
    expect(filesOfCalls()).toEqual([['a', 'b', 'c', 'd']])

    // Ready while the backend still holds three (a running, b to d waiting): kept in the page.
    const later = ['e', 'f'].map((id) => gate.send(sftpUpload.commandName, { transferId: id }))
    release.get('a')!()
    await settle()
    expect(filesOfCalls()).toHaveLength(1)
    // Down to two: what is ready goes together.
    release.get('b')!()
    await settle()
    expect(filesOfCalls()).toEqual([
      ['a', 'b', 'c', 'd'],
      ['e', 'f'],
    ])
    for (const id of ['c', 'd', 'e', 'f']) {
      await settle()
      release.get(id)!()
    }
    expect(await Promise.all([...ends, ...later])).toEqual(Array(6).fill({ error: null, withdrawn: false }))
    gate.detach()
  })

  it('a cancelled file held in the page is taken back there and never sent', async () => {
    const gate = new TransferGate('g4', 1, 0)
    await gate.attach(() => {})
    const first = gate.send(sftpUpload.commandName, { transferId: 'a' })
    await settle()
    const held = gate.send(sftpUpload.commandName, { transferId: 'b' })
    const kept = gate.send(sftpUpload.commandName, { transferId: 'c' })
    gate.withdraw(['b'])
    expect(await held).toEqual({ error: null, withdrawn: true })
    release.get('a')!()
    expect(await first).toEqual({ error: null, withdrawn: false })
    await settle()
    release.get('c')!()
    expect(await kept).toEqual({ error: null, withdrawn: false })
    expect(filesOfCalls()).toEqual([['a'], ['c']])
    gate.detach()
  })

  // A file held behind a call that ends without its end events still goes: the call's end frees
  // room. The first file ends as the call's answer says, failed when the answer leaves it out.
  const answered = (args: Record<string, unknown>) =>
    (args.files as { transferId: string }[]).map((f) => ({
      gate: args.gate,
      transfer_id: f.transferId,
      error: null,
      withdrawn: false,
    }))
  it.each([
    ['fails', (call: Pending) => call.reject(new Error('bridge lost')), 'rejects'],
    [
      'answers the ends but sends no event',
      (call: Pending) => call.resolve(answered(call.args)),
      { error: null, withdrawn: false },
    ],
    [
      'answers no end and sends no event',
      (call: Pending) => call.resolve([]),
      { error: 'The transfer gate reported no end for this file', withdrawn: false },
    ],
  ])('a file held behind a first call that %s is sent and ends', async (_case, settleFirstCall, firstEnds) => {
    let first: Pending | undefined
    fakeBridge.handle(transferGateRun, (args) => {
      if (first) return answered(args)
      return new Promise((resolve, reject) => {
        first = { args, resolve, reject }
      })
    })
    const gate = new TransferGate('g5', 1, 0)
    await gate.attach(() => {})
    const a = gate.send(sftpUpload.commandName, { transferId: 'a' })
    await settle()
    const b = gate.send(sftpUpload.commandName, { transferId: 'b' })
    await settle()
    expect(filesOfCalls()).toEqual([['a']])
    settleFirstCall(first!)
    if (firstEnds === 'rejects') await expect(a).rejects.toThrow('bridge lost')
    else expect(await a).toEqual(firstEnds)
    expect(await b).toEqual({ error: null, withdrawn: false })
    expect(filesOfCalls()).toEqual([['a'], ['b']])
    gate.detach()
  })
})
