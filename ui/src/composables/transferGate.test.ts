import { beforeEach, describe, expect, it, vi } from 'vitest'
import { fakeBridge, invoke } from '@/bridge/fake'
import { TransferGate } from './transferGate'

vi.mock('@/bridge', () => import('@/bridge/fake'))

const gateCalls = () => fakeBridge.calls.filter((c) => c.cmd === 'transfer_gate_run').map((c) => c.args)
const sent = () => fakeBridge.calls.filter((c) => c.cmd === 'sftp_upload').map((c) => c.args.transferId)

describe('a transfer gate at a pause', () => {
  beforeEach(() => {
    fakeBridge.reset()
    fakeBridge.handle('sftp_upload', () => null)
  })

  it('takes back a file sent in the pause\'s own turn, and the next call reopens the closed gate', async () => {
    const gate = new TransferGate('g1', 2)
    await gate.attach(() => {})
    const before = gate.send('sftp_upload', { transferId: 'a' })
    gate.withdraw()
    expect(await before).toEqual({ error: null, withdrawn: true })
    expect(gateCalls()).toEqual([])

    // A call that reaches the backend after the pause's withdrawal (sent just before it) starts nothing.
    const late = await invoke('transfer_gate_run', { gate: 'g1', width: 2, command: 'sftp_upload', files: [{ transferId: 'b' }] })
    expect(late).toEqual([{ gate: 'g1', transfer_id: 'b', error: null, withdrawn: true }])

    // After the resume the page's next call opens the gate again; one call more stays open.
    expect(await gate.send('sftp_upload', { transferId: 'a' })).toEqual({ error: null, withdrawn: false })
    expect(await gate.send('sftp_upload', { transferId: 'c' })).toEqual({ error: null, withdrawn: false })
    expect(gateCalls().map((c) => c.reopen)).toEqual([undefined, true, undefined])
    expect(sent()).toEqual(['a', 'c'])
    gate.detach()
  })

  it('a cancel of chosen files closes nothing', async () => {
    const gate = new TransferGate('g2', 1)
    gate.withdraw(['x'])
    expect(await gate.send('sftp_upload', { transferId: 'y' })).toEqual({ error: null, withdrawn: false })
    expect(gateCalls()[0].reopen).toBeUndefined()
  })
})
