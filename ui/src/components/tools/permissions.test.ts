import { sftpSetPermissions } from '@/bridge/commands'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { fakeBridge } from '@/bridge/fake'
import { initialPermissionDigits, octalDigits, parsePermissionText, symbolicText } from './permissions'
import PermissionsModal, { type PermissionsItem } from './PermissionsModal.vue'

vi.mock('@/bridge', () => import('@/bridge/fake'))

const argsOf = (cmd: string) => fakeBridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args)
const file = (permissions: number, over: Partial<PermissionsItem> = {}): PermissionsItem => ({
  name: 'run.sh',
  path: '/srv/run.sh',
  is_dir: false,
  permissions,
  ...over,
})

beforeEach(() => {
  fakeBridge.reset()
  fakeBridge.handle(sftpSetPermissions, () => null)
  document.body.innerHTML = ''
})
afterEach(() => vi.useRealTimers())

describe('permission texts', () => {
  it.each([
    ['0640', '640'],
    ['640', '640'],
    ['0755', '755'],
    ['1755', null],
    ['75', null],
    ['0', null],
    ['00644', null],
    ['0800', null],
    ['abc', null],
  ])('parses %j as %j', (text, digits) => {
    const flags = parsePermissionText(text)
    expect(flags && octalDigits(flags)).toBe(digits)
  })

  it('writes the symbolic text by kind', () => {
    const flags = parsePermissionText('0751')!
    expect([symbolicText(flags, true), symbolicText(flags, false)]).toEqual(['drwxr-x--x', '-rwxr-x--x'])
  })

  it.each([
    [0o100755, false, '755'],
    [0o4755, false, '755'],
    [0o40700, true, '700'],
    [0, true, '755'],
    [0, false, '644'],
    [0o7, false, '007'],
  ])('opens mode %o (folder %s) as %s', (mode, isDir, digits) => {
    expect(initialPermissionDigits(mode, isDir)).toBe(digits)
  })
})

describe('permissions dialog', () => {
  const open = (item: PermissionsItem, sessionId: string | null = 's1') =>
    mount(PermissionsModal, { props: { show: true, sessionId, item }, attachTo: document.body })
  const octal = (w: ReturnType<typeof open>) => (w.find('[data-testid="perm-octal"]').element as HTMLInputElement).value
  const bits = (w: ReturnType<typeof open>) =>
    Array.from({ length: 9 }, (_, i) =>
      (w.find(`[data-testid="perm-bit-${i}"]`).element as HTMLInputElement).checked ? 1 : 0,
    ).join('')

  it('opens 4755 as 755 and saves it without the set-user-id bit, then closes 600 ms after "updated"', async () => {
    vi.useFakeTimers()
    const w = open(file(0o104755))
    await flushPromises()
    expect([octal(w), w.find('[data-testid="perm-symbolic"]').text(), bits(w)]).toEqual([
      '0755',
      '-rwxr-xr-x',
      '111101101',
    ])
    expect(w.find('[data-testid="perm-recursive"]').exists()).toBe(false)
    await w.find('[data-testid="perm-apply"]').trigger('click')
    await flushPromises()
    expect(argsOf(sftpSetPermissions.commandName)).toEqual([
      { sessionId: 's1', path: '/srv/run.sh', permissions: 0o755, recursive: false, targetType: null },
    ])
    expect([w.find('[data-testid="perm-success"]').text(), w.emitted('updated')?.length, w.emitted('close')]).toEqual([
      'Permissions applied',
      1,
      undefined,
    ])
    vi.advanceTimersByTime(600)
    expect(w.emitted('close')).toHaveLength(1)
  })

  it('follows typed values and boxes: 640 rewrites the field, 1755 and 75 leave the flags', async () => {
    const w = open(file(0o600))
    await flushPromises()
    const field = w.find('[data-testid="perm-octal"]')
    await field.setValue('640')
    expect([bits(w), octal(w)]).toEqual(['110100000', '0640'])
    for (const text of ['1755', '75']) {
      await field.setValue(text)
      expect([bits(w), octal(w)]).toEqual(['110100000', text])
    }
    await w.find('[data-testid="perm-bit-8"]').setValue(true)
    expect(octal(w)).toBe('0641')
  })

  it('sends the target type only while recursive is on', async () => {
    const w = open(file(0o40755, { name: 'www', path: '/srv/www', is_dir: true }))
    await flushPromises()
    await w.find('[data-testid="perm-recursive"]').setValue(true)
    await w.find('[data-testid="perm-target-dirs"]').setValue(true)
    await w.find('[data-testid="perm-apply"]').trigger('click')
    await flushPromises()
    await w.find('[data-testid="perm-recursive"]').setValue(false)
    await w.find('[data-testid="perm-apply"]').trigger('click')
    await flushPromises()
    expect(argsOf(sftpSetPermissions.commandName).map((a) => [a.recursive, a.targetType])).toEqual([
      [true, 'dirs'],
      [false, null],
    ])
  })

  it('shows a failure and stays open; without a session it sends nothing', async () => {
    fakeBridge.handle(sftpSetPermissions, () => {
      throw 'Permission denied'
    })
    const w = open(file(0o644))
    await w.find('[data-testid="perm-apply"]').trigger('click')
    await flushPromises()
    expect([
      w.find('[data-testid="perm-error"]').text(),
      w.emitted('close'),
      w.find('[data-testid="perm-apply"]').text(),
    ]).toEqual(['Permission denied', undefined, 'Apply Permissions'])
    const none = open(file(0o644), null)
    await none.find('[data-testid="perm-apply"]').trigger('click')
    expect(argsOf(sftpSetPermissions.commandName)).toHaveLength(1)
  })
})
