import { sshHostKeyRespond, vaultDeleteFile, vaultLoadFile, vaultSaveFile } from '@/bridge/commands'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { fakeBridge } from '@/bridge/fake'
import { useVaultStore } from '@/stores/vault'
import HostKeyPromptModal, { type HostKeyPrompt } from './HostKeyPromptModal.vue'
import MasterPasswordModal from './MasterPasswordModal.vue'

vi.mock('@/bridge', () => import('@/bridge/fake'))

let file: string | null = null
beforeEach(() => {
  setActivePinia(createPinia())
  fakeBridge.reset()
  file = null
  fakeBridge.handle(sshHostKeyRespond, () => true)
  fakeBridge.handle(vaultLoadFile, () => file)
  fakeBridge.handle(vaultSaveFile, ({ content }) => void (file = content as string))
  fakeBridge.handle(vaultDeleteFile, () => void (file = null))
  document.body.innerHTML = ''
})

const prompt = (id: string, over: Partial<HostKeyPrompt> = {}): HostKeyPrompt => ({
  request_id: id,
  host: '10.0.0.5',
  port: 2222,
  algorithm: 'ssh-ed25519',
  fingerprint: `SHA256:new-${id}`,
  status: 'unknown',
  old_fingerprint: null,
  ...over,
})
const escape = () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
const answers = () => fakeBridge.calls.filter((c) => c.cmd === sshHostKeyRespond.commandName).map((c) => c.args)

describe('host-key dialog', () => {
  it('queues prompts: plural line, then singular, then none; Escape rejects and shows the next', async () => {
    const w = mount(HostKeyPromptModal, { attachTo: document.body })
    await flushPromises()
    for (const id of ['a', 'b', 'c']) fakeBridge.emit('ssh:host_key_prompt', prompt(id))
    await flushPromises()
    const waiting = () =>
      w.find('[data-testid="host-key-waiting"]').exists() ? w.find('[data-testid="host-key-waiting"]').text() : null
    const shown = () => w.find('[data-testid="fingerprint"]').text()
    expect([shown(), waiting()]).toEqual(['SHA256:new-a', '2 more connections are waiting for a decision.'])
    expect(w.text()).toContain('Unknown Host Key')
    expect(w.text()).toContain('This is the first time you are connecting to 10.0.0.5:2222.')
    expect(document.activeElement?.textContent?.trim()).toBe('Trust & Connect')

    await w.find('[data-testid="host-key-accept"]').trigger('click')
    await flushPromises()
    expect([shown(), waiting()]).toEqual(['SHA256:new-b', '1 more connection is waiting for a decision.'])
    escape()
    await flushPromises()
    expect([shown(), waiting()]).toEqual(['SHA256:new-c', null])
    await w.find('[data-testid="host-key-cancel"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid="host-key-dialog"]').exists()).toBe(false)
    expect(answers()).toEqual([
      { requestId: 'a', accept: true },
      { requestId: 'b', accept: false },
      { requestId: 'c', accept: false },
    ])
    w.unmount()
    expect(fakeBridge.listenerCount('ssh:host_key_prompt')).toBe(0)
  })

  it.each([
    ['with', 'SHA256:old', true],
    ['without', null, false],
  ])('shows a changed key %s old fingerprint in red with the replace button', async (_n, old, oldRow) => {
    const w = mount(HostKeyPromptModal, { attachTo: document.body })
    await flushPromises()
    fakeBridge.emit('ssh:host_key_prompt', prompt('x', { status: 'changed', old_fingerprint: old }))
    await flushPromises()
    expect(w.text()).toContain('Host Key Has Changed')
    expect(w.find('[data-testid="old-fingerprint"]').exists()).toBe(oldRow)
    expect(w.find('[data-testid="host-key-accept"]').text()).toBe('Replace Key & Connect')
    expect(w.find('[data-testid="host-key-accept"]').classes()).toContain('btn-danger')
    expect(w.find('.host-key--changed').exists()).toBe(true)
    expect(w.text()).toContain('New fingerprint (SHA256)')
    expect(document.activeElement?.textContent?.trim()).toBe('Cancel')
    w.unmount()
  })

  it('closes a question the backend no longer waits for, shown or queued, without answering it', async () => {
    const w = mount(HostKeyPromptModal, { attachTo: document.body })
    await flushPromises()
    for (const id of ['a', 'b', 'c']) fakeBridge.emit('ssh:host_key_prompt', prompt(id))
    await flushPromises()
    const shown = () => w.find('[data-testid="fingerprint"]').text()
    fakeBridge.emit('ssh:host_key_prompt_ended', { request_id: 'b' })
    fakeBridge.emit('ssh:host_key_prompt_ended', { request_id: 'never-shown' })
    await flushPromises()
    expect([shown(), w.find('[data-testid="host-key-waiting"]').text()]).toEqual([
      'SHA256:new-a',
      '1 more connection is waiting for a decision.',
    ])
    // The one on screen ran out (or another window answered it): the next one shows and takes the focus.
    fakeBridge.emit('ssh:host_key_prompt_ended', { request_id: 'a' })
    await flushPromises()
    expect(shown()).toBe('SHA256:new-c')
    expect(document.activeElement?.textContent?.trim()).toBe('Trust & Connect')
    // Answering here also ends it on the backend, whose event then finds nothing left.
    await w.find('[data-testid="host-key-accept"]').trigger('click')
    fakeBridge.emit('ssh:host_key_prompt_ended', { request_id: 'c' })
    await flushPromises()
    expect(w.find('[data-testid="host-key-dialog"]').exists()).toBe(false)
    expect(answers()).toEqual([{ requestId: 'c', accept: true }])
    w.unmount()
    expect(fakeBridge.listenerCount('ssh:host_key_prompt_ended')).toBe(0)
  })

  it('moves on when an answer cannot be delivered', async () => {
    fakeBridge.handle(sshHostKeyRespond, () => {
      throw 'gone'
    })
    const w = mount(HostKeyPromptModal)
    await flushPromises()
    fakeBridge.emit('ssh:host_key_prompt', prompt('a'))
    fakeBridge.emit('ssh:host_key_prompt', prompt('b'))
    await flushPromises()
    await w.find('[data-testid="host-key-accept"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid="fingerprint"]').text()).toBe('SHA256:new-b')
    w.unmount()
  })
})

describe('master-password dialog', () => {
  async function open(mode: 'setup' | 'unlock' | 'change') {
    const vault = useVaultStore()
    const w = mount(MasterPasswordModal, { attachTo: document.body })
    const outcome = mode === 'change' ? null : vault.promptUnlock()
    if (mode === 'change') Object.assign(vault, { modalMode: 'change', showModal: true })
    await flushPromises()
    const type = async (testid: string, text: string) => w.find(`[data-testid="${testid}"]`).setValue(text)
    const submit = async () => {
      await w.find('form').trigger('submit')
      await flushPromises()
      const submitButton = () => w.find('[data-testid="master-submit"]')
      // The key derivation behind a submit takes seconds on a busy machine: a bound, not a pace.
      await vi.waitFor(
        () => expect(!submitButton().exists() || submitButton().attributes('disabled') === undefined).toBe(true),
        { timeout: 20000 },
      )
    }
    const error = () =>
      w.find('[data-testid="master-error"]').exists() ? w.find('[data-testid="master-error"]').text() : ''
    return { vault, w, outcome, type, submit, error }
  }

  it('refuses a 3-character master password and creates the vault with 4', async () => {
    const d = await open('setup')
    expect(d.w.find('[data-testid="master-password-title"]').text()).toBe('Create Master Password')
    await d.type('master-password', 'abc')
    await d.type('master-confirm', 'abc')
    await d.submit()
    expect(d.error()).toBe('Master password must be at least 4 characters long')
    await d.type('master-password', 'abcd')
    await d.type('master-confirm', 'abce')
    await d.submit()
    expect(d.error()).toBe('Passwords do not match')
    await d.type('master-confirm', 'abcd')
    await d.submit()
    expect(await d.outcome).toBe(true)
    expect([d.vault.isInitialized, d.vault.isUnlocked, d.vault.showModal]).toEqual([true, true, false])
    d.w.unmount()
  })

  it('unlocks, telling a wrong password apart; Escape cancels the waiters', async () => {
    await useVaultStore().setupMasterPassword('good')
    useVaultStore().lock()
    let d = await open('unlock')
    await d.submit()
    expect(d.error()).toBe('Please enter your master password')
    await d.type('master-password', 'bad!')
    await d.submit()
    expect(d.error()).toBe('Incorrect master password')
    await d.type('master-password', 'good')
    await d.submit()
    expect(await d.outcome).toBe(true)
    d.w.unmount()

    useVaultStore().lock()
    d = await open('unlock')
    escape()
    expect(await d.outcome).toBe(false)
    d.w.unmount()
  })

  it('changes the password with its checks in order', async () => {
    await useVaultStore().setupMasterPassword('good')
    const d = await open('change')
    const steps: [string, string, string, string][] = [
      ['', 'newpass', 'newpass', 'Please enter your current master password'],
      ['good', 'new', 'new', 'New master password must be at least 4 characters long'],
      ['good', 'newpass', 'other', 'New passwords do not match'],
      ['wrong', 'newpass', 'newpass', 'Incorrect current master password'],
    ]
    for (const [current, next, confirm, message] of steps) {
      await d.type('master-current', current)
      await d.type('master-password', next)
      await d.type('master-confirm', confirm)
      await d.submit()
      expect(d.error()).toBe(message)
    }
    await d.type('master-current', 'good')
    await d.type('master-confirm', 'newpass')
    await d.submit()
    expect(d.vault.showModal).toBe(false)
    d.vault.lock()
    expect(await d.vault.unlock('newpass')).toBe(true)
    d.w.unmount()
  })

  it('resets from unlock mode into setup without closing; Escape first hides the confirmation', async () => {
    await useVaultStore().setupMasterPassword('good')
    useVaultStore().lock()
    const d = await open('unlock')
    await d.w.find('[data-testid="forgot-master"]').trigger('click')
    expect(d.w.find('[data-testid="reset-confirmation"]').exists()).toBe(true)
    expect(d.w.find('[data-testid="master-submit"]').attributes('disabled')).toBeDefined()
    escape()
    await flushPromises()
    expect([d.w.find('[data-testid="reset-confirmation"]').exists(), d.vault.showModal]).toEqual([false, true])
    await d.w.find('[data-testid="forgot-master"]').trigger('click')
    await d.w.find('[data-testid="confirm-reset"]').trigger('click')
    await flushPromises()
    expect(file).toBeNull()
    expect([d.vault.modalMode, d.vault.showModal]).toEqual(['setup', true])
    expect(d.w.find('[data-testid="master-password-title"]').text()).toBe('Create Master Password')
    await d.type('master-password', 'fresh')
    await d.type('master-confirm', 'fresh')
    await d.submit()
    expect(await d.outcome).toBe(true)
    d.w.unmount()
  })

  it('shows the reset failure and stays in unlock mode', async () => {
    await useVaultStore().setupMasterPassword('good')
    useVaultStore().lock()
    fakeBridge.handle(vaultDeleteFile, () => {
      throw 'Permission denied'
    })
    const d = await open('unlock')
    await d.w.find('[data-testid="forgot-master"]').trigger('click')
    await d.w.find('[data-testid="confirm-reset"]').trigger('click')
    await flushPromises()
    expect([d.error(), d.vault.modalMode]).toEqual(['Failed to reset vault', 'unlock'])
    d.w.unmount()
  })
})
