import { sftpCheckConflict } from '@/bridge/commands'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { fakeBridge } from '@/bridge/fake'
import { mount } from '@vue/test-utils'
import SftpConflictModal from '@/components/browser/SftpConflictModal.vue'
import {
  skipsConflictCheck,
  useConflictResolver,
  type ConflictAction,
  type ConflictPolicy,
} from './useConflictResolver'

vi.mock('@/bridge', () => import('@/bridge/fake'))

const meta = { size: 10, modified: 1_700_000_000, path: '/l/a.txt' }
let generation = 0
const resolver = () => useConflictResolver({ generation: () => generation })
const checks = () => fakeBridge.calls.filter((c) => c.cmd === sftpCheckConflict.commandName)
const tick = () => new Promise((r) => setTimeout(r, 0))

type Check = 'exists' | 'missing' | 'throws'
function backend(check: Check) {
  fakeBridge.handle(sftpCheckConflict, () => {
    if (check === 'throws') throw "Session 's1' not found"
    return { exists: check === 'exists', size: 99, modified: 1_600_000_000 }
  })
}

beforeEach(() => {
  fakeBridge.reset()
  generation = 0
})

describe('determineConflictAction', () => {
  // When a question is shown, the test answers "skip": an answer of "skip" with `asked` set came from the user.
  it.each<[ConflictPolicy, ConflictAction | null, Check, ConflictAction, boolean, boolean]>([
    // policy, batch override, check, answer, check called, asked
    ['overwrite', null, 'exists', 'overwrite', false, false],
    ['overwrite', null, 'throws', 'overwrite', false, false],
    ['overwrite', 'skip', 'exists', 'skip', true, false],
    ['overwrite', 'skip', 'missing', 'overwrite', true, false],
    ['overwrite', 'skip', 'throws', 'skip', true, false],
    ['ask', null, 'exists', 'skip', true, true],
    ['ask', null, 'missing', 'overwrite', true, false],
    ['ask', null, 'throws', 'skip', true, true],
    ['ask', 'overwrite', 'exists', 'overwrite', false, false],
    ['ask', 'skip', 'exists', 'skip', true, false],
    ['ask', 'skip', 'throws', 'skip', true, false],
    ['skip', null, 'exists', 'skip', true, false],
    ['skip', null, 'missing', 'overwrite', true, false],
    ['skip', null, 'throws', 'skip', true, true],
    ['skip', 'overwrite', 'exists', 'overwrite', false, false],
  ])(
    'policy %s, batch %s, destination %s: %s (checked %s, asked %s)',
    async (policy, override, check, answer, checked, asked) => {
      backend(check)
      const r = resolver()
      r.conflictPolicy.value = policy
      let shown = false
      const decision = r.determineConflictAction('upload', 'a.txt', meta, '/srv/a.txt', 's1', undefined, {
        override,
        generation,
      })
      for (let i = 0; i < 5 && !r.activeConflictDialog.value; i++) await tick()
      if (r.activeConflictDialog.value) {
        shown = true
        r.resolveConflict('skip')
      }
      expect([await decision, checks().length > 0, shown]).toEqual([answer, checked, asked])
    },
  )

  it.each([
    ['download', undefined, { sessionId: null, path: '/home/u/a.txt', isRemote: false }],
    ['upload', undefined, { sessionId: 's1', path: '/home/u/a.txt', isRemote: true }],
    ['transfer', undefined, { sessionId: 's1', path: '/home/u/a.txt', isRemote: true }],
    ['download', true, { sessionId: 's1', path: '/home/u/a.txt', isRemote: true }],
  ] as const)('a %s (remote %s) checks %j', async (direction, remote, args) => {
    backend('missing')
    await resolver().determineConflictAction(direction, 'a.txt', meta, '/home/u/a.txt', 's1', remote)
    expect(checks().map((c) => c.args)).toEqual([args])
  })

  it.each([
    ['upload', 'throws', 'Could not read the remote file'],
    ['transfer', 'throws', 'Could not read the remote file'],
    ['download', 'throws', 'Could not read the local file'],
    ['upload', 'exists', null],
  ] as const)(
    'a %s whose check %s: the question says it could not read the existing file (%s) in place of a size and date',
    async (direction, check, unread) => {
      backend(check)
      vi.spyOn(console, 'error').mockImplementation(() => {})
      const r = resolver()
      void r.determineConflictAction(direction, 'a.txt', meta, '/srv/a.txt', 's1')
      for (let i = 0; i < 5 && !r.activeConflictDialog.value; i++) await tick()
      const w = mount(SftpConflictModal, { props: { show: true, dialog: r.activeConflictDialog.value } })
      const target = w.findAll('.cols > div')[1].text()
      if (unread) {
        expect(target).toContain(unread)
        expect(target).not.toMatch(/0 B|\d/)
      } else {
        expect(w.find('[data-testid="conflict-unread"]').exists()).toBe(false)
        expect(target).toMatch(/99 B/)
      }
      w.unmount()
      r.resolveConflict('skip')
    },
  )

  it('shows the incoming and the existing file', async () => {
    backend('exists')
    const r = resolver()
    void r.determineConflictAction('download', 'a.txt', meta, '/home/u/a.txt', 's1')
    await tick()
    expect(r.activeConflictDialog.value).toMatchObject({
      fileName: 'a.txt',
      direction: 'download',
      show: true,
      source: meta,
      destination: { size: 99, modified: 1_600_000_000, path: '/home/u/a.txt' },
    })
  })
})

describe('questions of several batches', () => {
  it('come one at a time; an "all" answer settles the queued questions of its own batch only', async () => {
    backend('exists')
    const r = resolver()
    const first = r.createBatch()
    const second = r.createBatch()
    const answers = [
      r.determineConflictAction('upload', 'a1', meta, '/d/a1', 's', undefined, first),
      r.determineConflictAction('upload', 'b1', meta, '/d/b1', 's', undefined, second),
      r.determineConflictAction('upload', 'a2', meta, '/d/a2', 's', undefined, first),
    ]
    const seen: string[] = []
    const answer = async (choice: string) => {
      for (let i = 0; i < 5 && !r.activeConflictDialog.value; i++) await tick()
      seen.push(r.activeConflictDialog.value?.fileName ?? 'none')
      r.resolveConflict(choice)
      await tick()
    }
    await answer('skip-all')
    await answer('overwrite')
    expect(await Promise.all(answers)).toEqual(['skip', 'overwrite', 'skip'])
    expect(seen).toEqual(['a1', 'b1'])
    expect([first.override, second.override, r.activeConflictDialog.value]).toEqual(['skip', null, null])
    // Later files of the skipped batch that exist are skipped without a question; missing ones still go.
    expect(await r.determineConflictAction('upload', 'a3', meta, '/d/a3', 's', undefined, first)).toBe('skip')
    backend('missing')
    expect(await r.determineConflictAction('upload', 'a4', meta, '/d/a4', 's', undefined, first)).toBe('overwrite')
  })

  it('a cancel-all answers the open and the queued questions of its batches with "skip"', async () => {
    backend('exists')
    const r = resolver()
    const old = r.createBatch()
    const a = r.determineConflictAction('upload', 'a', meta, '/d/a', 's', undefined, old)
    const b = r.determineConflictAction('upload', 'b', meta, '/d/b', 's', undefined, old)
    await tick()
    expect(r.activeConflictDialog.value?.fileName).toBe('a')
    generation++
    r.skipCancelledQuestion()
    expect(await Promise.all([a, b])).toEqual(['skip', 'skip'])
    expect(r.activeConflictDialog.value).toBeNull()
    const fresh = r.determineConflictAction('upload', 'c', meta, '/d/c', 's', undefined, r.createBatch())
    await tick()
    expect(r.activeConflictDialog.value?.fileName).toBe('c')
    r.resolveConflict('anything else')
    expect(await fresh).toBe('overwrite')
  })
})

describe('the folder-transfer skip rule', () => {
  it.each<[boolean, ConflictPolicy, ConflictAction | null, boolean]>([
    [true, 'ask', null, true],
    [true, 'skip', 'skip', true],
    [false, 'overwrite', null, true],
    [false, 'ask', 'overwrite', true],
    [false, 'ask', null, false],
    [false, 'skip', null, false],
  ])('inside a new folder %s, policy %s, batch %s: no check %s', (fresh, policy, override, skip) => {
    expect(skipsConflictCheck(fresh, policy, override)).toBe(skip)
  })
})
