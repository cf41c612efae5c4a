import {
  appCancelUpdateDownload,
  appCheckForUpdates,
  appDownloadAndInstallUpdate,
  getSystemFonts,
  sshListSessions,
  vaultLoadFile,
} from '@/bridge/commands'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { fakeBridge } from '@/bridge/fake'
import { useSettingsStore } from '@/stores/settings'
import { formatUpdateBytes, useUpdaterStore, type UpdateCheckResult } from '@/stores/updater'
import App from '@/App.vue'
// Loaded up front, so the shell's lazy import of the dialog does not race the fake clock.
import '@/components/settings/SettingsModal.vue'
import UpdateBadge from './UpdateBadge.vue'
import UpdateSection from './UpdateSection.vue'

vi.mock('@/bridge', () => import('@/bridge/fake'))

const offer = (over: Partial<UpdateCheckResult> = {}): UpdateCheckResult => ({
  updateAvailable: true,
  currentVersion: '1.0.5',
  latestVersion: '1.0.6',
  downloadUrl: 'https://updates.example/q-1.0.6.tar.gz',
  notes: 'Fixes',
  pubDate: '2026-12-01T10:00:00Z',
  platform: 'linux',
  arch: 'x86_64',
  ...over,
})
const upToDate = (current = '1.0.5'): UpdateCheckResult => ({
  updateAvailable: false,
  currentVersion: current,
  latestVersion: current,
  downloadUrl: null,
  notes: null,
  pubDate: null,
  platform: 'linux',
  arch: 'x86_64',
})
const progress = (phase: string, percent = 0, downloadedBytes = 0, totalBytes = 0) =>
  fakeBridge.emit('app:update-progress', {
    phase,
    percent,
    downloadedBytes,
    totalBytes,
    message: `${phase} ${percent}`,
  })
const calls = (cmd: string) => fakeBridge.calls.filter((c) => c.cmd === cmd)

// A command that answers only when the test says so.
function held<T>(cmd: string) {
  let settle!: { resolve: (v: T) => void; reject: (e: unknown) => void }
  fakeBridge.handle(cmd, () => new Promise<T>((resolve, reject) => (settle = { resolve, reject })))
  return { resolve: (v: T) => settle.resolve(v), reject: (e: unknown) => settle.reject(e) }
}

let answer: UpdateCheckResult | (() => never) = upToDate()
beforeEach(() => {
  localStorage.clear()
  fakeBridge.reset()
  ;(window as { __QUILLORA__?: unknown }).__QUILLORA__ = { token: 't' }
  fakeBridge.window.version = '1.0.5'
  answer = upToDate()
  fakeBridge.handle(appCheckForUpdates, () => (typeof answer === 'function' ? answer() : answer))
  fakeBridge.handle(appCancelUpdateDownload, () => null)
  fakeBridge.handle(getSystemFonts, () => [])
  setActivePinia(createPinia())
})
afterEach(() => {
  vi.useRealTimers()
  delete (window as { __QUILLORA__?: unknown }).__QUILLORA__
})

describe('update store', () => {
  it("takes the shell's version, reads its two stored values and writes them back", async () => {
    fakeBridge.window.version = '2.3.4'
    localStorage.setItem('quillora_auto_check_updates', 'no')
    localStorage.setItem('quillora_dismissed_update_version', '9.9.9')
    const u = useUpdaterStore()
    await flushPromises()
    expect([u.currentVersion, u.autoCheckOnStartup, u.dismissedVersion]).toEqual(['2.3.4', true, '9.9.9'])
    u.autoCheckOnStartup = false
    u.dismissedVersion = null
    expect([
      localStorage.getItem('quillora_auto_check_updates'),
      localStorage.getItem('quillora_dismissed_update_version'),
    ]).toEqual(['false', null])
    setActivePinia(createPinia())
    expect(useUpdaterStore().autoCheckOnStartup).toBe(false)
  })

  it('keeps the current version when a check answers an empty one, and records the offer', async () => {
    const u = useUpdaterStore()
    await flushPromises()
    answer = offer({ currentVersion: '' })
    const result = await u.checkForUpdates({ silent: true })
    expect(result?.latestVersion).toBe('1.0.6')
    expect([
      u.currentVersion,
      u.latestVersion,
      u.downloadUrl,
      u.releaseNotes,
      u.platform,
      u.statusMessage,
      u.checking,
    ]).toEqual([
      '1.0.5',
      '1.0.6',
      'https://updates.example/q-1.0.6.tar.gz',
      'Fixes',
      'linux',
      'Update v1.0.6 is ready to install.',
      false,
    ])
    expect(u.lastCheckedAt).toBeGreaterThan(0)
    answer = upToDate('1.0.7')
    await u.checkForUpdates()
    expect([u.updateAvailable, u.currentVersion, u.statusMessage]).toEqual([
      false,
      '1.0.7',
      'Quillora v1.0.7 is up to date.',
    ])
  })

  it.each([
    [
      'a text',
      () => {
        throw 'Update server returned HTTP 404'
      },
      'Update server returned HTTP 404',
    ],
    [
      'an error',
      () => {
        throw new Error('boom')
      },
      'boom',
    ],
    [
      'nothing useful',
      () => {
        throw ''
      },
      'Unable to check for updates.',
    ],
  ])('shows a failed manual check (%s) and hides a failed silent one', async (_n, fail, text) => {
    const u = useUpdaterStore()
    await u.checkForUpdates({ silent: true })
    answer = fail as () => never
    expect(await u.checkForUpdates({ silent: true })).toBeNull()
    expect([u.errorMessage, u.statusMessage]).toEqual([null, 'Quillora v1.0.5 is up to date.'])
    expect(await u.checkForUpdates()).toBeNull()
    expect([u.errorMessage, u.statusMessage, u.checking]).toEqual([text, null, false])
  })

  it('hides the badge of a dismissed version on a silent check and brings it back on a manual one', async () => {
    const u = useUpdaterStore()
    answer = offer()
    await u.checkForUpdates({ silent: true })
    expect(u.showHeaderUpdateBadge).toBe(true)
    u.dismissUpdate()
    expect([u.showHeaderUpdateBadge, localStorage.getItem('quillora_dismissed_update_version')]).toEqual([
      false,
      '1.0.6',
    ])
    await u.checkForUpdates({ silent: true })
    expect(u.showHeaderUpdateBadge).toBe(false)
    await u.checkForUpdates()
    expect([
      u.showHeaderUpdateBadge,
      u.dismissedVersion,
      localStorage.getItem('quillora_dismissed_update_version'),
    ]).toEqual([true, null, null])
  })

  it('runs one check at a time and none during a download', async () => {
    const u = useUpdaterStore()
    const check = held<UpdateCheckResult>(appCheckForUpdates.commandName)
    const first = u.checkForUpdates()
    await flushPromises()
    expect([u.checking, u.statusMessage]).toEqual([true, 'Checking for updates...'])
    expect(await u.checkForUpdates()).toBeNull()
    check.resolve(offer())
    await first
    expect(calls(appCheckForUpdates.commandName)).toHaveLength(1)

    held(appDownloadAndInstallUpdate.commandName)
    void u.downloadAndInstallUpdate()
    await flushPromises()
    expect(await u.checkForUpdates()).toBeNull()
    expect(await u.downloadAndInstallUpdate()).toBe(false)
    expect([
      calls(appCheckForUpdates.commandName).length,
      calls(appDownloadAndInstallUpdate.commandName).length,
    ]).toEqual([1, 1])
  })

  it('follows the phases of a download to the end, clearing the installing flag 1.2 s after the command', async () => {
    vi.useFakeTimers()
    const u = useUpdaterStore()
    answer = offer()
    await u.checkForUpdates()
    const download = held<null>(appDownloadAndInstallUpdate.commandName)
    const done = u.downloadAndInstallUpdate()
    await vi.advanceTimersByTimeAsync(0)
    expect(calls(appDownloadAndInstallUpdate.commandName)[0].args).toEqual({
      downloadUrl: 'https://updates.example/q-1.0.6.tar.gz',
      version: '1.0.6',
    })
    expect([u.downloading, u.statusMessage]).toEqual([true, 'Starting download for Quillora v1.0.6...'])
    const flags = () => [u.downloading, u.installing, u.progressPercent, u.statusMessage]
    const seen = []
    for (const [phase, percent] of [
      ['downloading', 40],
      ['extracting', 99],
      ['installing', 100],
    ] as const) {
      progress(phase, percent, percent * 10, 1000)
      seen.push(flags())
    }
    expect(seen).toEqual([
      [true, false, 40, 'downloading 40'],
      [true, false, 99, 'extracting 99'],
      [false, true, 100, 'installing 100'],
    ])
    expect(u.totalBytes).toBe(1000)
    download.resolve(null)
    expect(await done).toBe(true)
    expect([u.downloading, u.installing]).toEqual([false, true])
    await vi.advanceTimersByTimeAsync(1199)
    expect(u.installing).toBe(true)
    await vi.advanceTimersByTimeAsync(1)
    expect(u.installing).toBe(false)
  })

  it.each([
    ['a cancelled download', 'Update download cancelled', null],
    ['a cancellation in other words', 'Download CANCELLED by user', null],
    [
      'a failed verification',
      'Update package failed verification: bad signature',
      'Update package failed verification: bad signature',
    ],
    ['a failure without text', '', 'Update installation failed.'],
  ])('ends %s with both flags cleared and error %j', async (_n, text, shown) => {
    const u = useUpdaterStore()
    answer = offer()
    await u.checkForUpdates()
    fakeBridge.handle(appDownloadAndInstallUpdate, () => {
      throw text
    })
    expect(await u.downloadAndInstallUpdate()).toBe(false)
    expect([u.downloading, u.installing, u.errorMessage]).toEqual([false, false, shown])
  })

  it('cancels only while downloading; the cancelled event clears both flags', async () => {
    const u = useUpdaterStore()
    await u.cancelDownload()
    expect(calls(appCancelUpdateDownload.commandName)).toHaveLength(0)
    answer = offer()
    await u.checkForUpdates()
    const download = held<null>(appDownloadAndInstallUpdate.commandName)
    const done = u.downloadAndInstallUpdate()
    await flushPromises()
    fakeBridge.handle(appCancelUpdateDownload, () => {
      throw 'not downloading'
    })
    await u.cancelDownload()
    expect([calls(appCancelUpdateDownload.commandName).length, u.downloading, u.installing]).toEqual([1, false, false])
    progress('downloading', 10)
    progress('cancelled', 10)
    expect([u.downloading, u.installing]).toEqual([false, false])
    download.reject('Update download cancelled')
    expect(await done).toBe(false)
    expect(u.errorMessage).toBeNull()
  })

  it('subscribes to progress once, and again after a failed attempt; not at all outside the shell', async () => {
    delete (window as { __QUILLORA__?: unknown }).__QUILLORA__
    const outside = useUpdaterStore()
    await outside.checkForUpdates()
    expect(fakeBridge.listenerCount('app:update-progress')).toBe(0)

    ;(window as { __QUILLORA__?: unknown }).__QUILLORA__ = { token: 't' }
    setActivePinia(createPinia())
    const u = useUpdaterStore()
    await Promise.all([u.checkForUpdates(), u.checkForUpdates({ silent: true })])
    await u.checkForUpdates()
    expect(fakeBridge.listenerCount('app:update-progress')).toBe(1)
  })

  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [null, '0 B'],
    [1023, '1023 B'],
    [1536, '2 KB'],
    [1024 * 1024 * 1.5, '1.5 MB'],
    [5 * 1024 ** 3, '5.0 GB'],
    [3 * 1024 ** 4, '3072.0 GB'],
  ])('shows %s bytes as %s', (bytes, text) => {
    expect(formatUpdateBytes(bytes)).toBe(text)
  })
})

describe('update section and header badge', () => {
  it('draws the offer, progress with its floor of 4 %, the byte counts and Cancel; the check button waits', async () => {
    const u = useUpdaterStore()
    answer = offer()
    const w = mount(UpdateSection)
    await w.find('[data-testid="update-check"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid="update-badge"]').text()).toBe('v1.0.6 Available')
    expect(w.find('[data-testid="update-offer"]').text()).toContain('Quillora v1.0.6 is ready to install')
    held(appDownloadAndInstallUpdate.commandName)
    await w.find('[data-testid="update-download"]').trigger('click')
    progress('downloading', 1, 0, 0)
    await flushPromises()
    expect(w.find('[data-testid="update-bar"]').attributes('style')).toContain('width: 4%')
    expect(w.find('[data-testid="update-bytes"]').exists()).toBe(false)
    expect(w.find('[data-testid="update-check"]').attributes('disabled')).toBeDefined()
    progress('downloading', 60, 1536, 1024 * 1024 * 1.5)
    await flushPromises()
    expect([
      w.find('[data-testid="update-progress"]').text(),
      w.find('[data-testid="update-bar"]').attributes('style'),
    ]).toEqual([expect.stringContaining('Downloading (60%)'), 'width: 60%;'])
    expect(w.find('[data-testid="update-bytes"]').text()).toBe('2 KB / 1.5 MB')
    await w.find('[data-testid="update-cancel"]').trigger('click')
    await flushPromises()
    expect(calls(appCancelUpdateDownload.commandName)).toHaveLength(1)
    expect([w.find('[data-testid="update-progress"]').exists(), u.errorMessage]).toEqual([false, null])
  })

  it('shows "Up to Date" after a successful check and flips the start-up switch', async () => {
    const u = useUpdaterStore()
    const w = mount(UpdateSection)
    expect(w.find('[data-testid="update-badge"]').exists()).toBe(false)
    await u.checkForUpdates()
    await flushPromises()
    expect(w.find('[data-testid="update-badge"]').text()).toBe('Up to Date')
    await w.find('[data-testid="update-auto-check"]').trigger('click')
    expect([u.autoCheckOnStartup, localStorage.getItem('quillora_auto_check_updates')]).toEqual([false, 'false'])
  })

  it('opens the about tab from the header badge and dismisses the version', async () => {
    const u = useUpdaterStore()
    const settings = useSettingsStore()
    const w = mount(UpdateBadge)
    expect(w.find('[data-testid="header-update-badge"]').exists()).toBe(false)
    answer = offer()
    await u.checkForUpdates({ silent: true })
    await flushPromises()
    const open = w.find('[data-testid="header-update-open"]')
    expect([open.text(), open.attributes('title')]).toEqual([
      'Update v1.0.6',
      'Quillora v1.0.6 is available — click to view and install',
    ])
    await open.trigger('click')
    expect([settings.isSettingsModalOpen, settings.settingsModalTab]).toEqual([true, 'about'])
    await w.find('[data-testid="header-update-dismiss"]').trigger('click')
    expect([w.find('[data-testid="header-update-badge"]').exists(), u.dismissedVersion]).toEqual([false, '1.0.6'])
  })
})

describe('start-up check in the shell', () => {
  beforeEach(() => {
    fakeBridge.handle(sshListSessions, () => [])
    fakeBridge.handle(vaultLoadFile, () => null)
  })
  async function start() {
    const pinia = createPinia()
    setActivePinia(pinia)
    const app = mount(App, { global: { plugins: [pinia] }, attachTo: document.body })
    await vi.advanceTimersByTimeAsync(0)
    return app
  }

  it.each([
    ['on', 1, null, false],
    ['off', 0, 'false', false],
    ['on and the shell torn down first', 0, null, true],
  ])('with the start-up check %s, makes %i silent checks 2.5 s after mounting', async (_n, checks, stored, unmount) => {
    vi.useFakeTimers()
    if (stored) localStorage.setItem('quillora_auto_check_updates', stored)
    answer = offer()
    const app = await start()
    await vi.advanceTimersByTimeAsync(2499)
    expect(calls(appCheckForUpdates.commandName)).toHaveLength(0)
    if (unmount) app.unmount()
    await vi.advanceTimersByTimeAsync(1)
    expect(calls(appCheckForUpdates.commandName)).toHaveLength(checks)
    if (!checks) return
    expect(useUpdaterStore().errorMessage).toBeNull()
    expect(app.find('[data-testid="header-update-open"]').text()).toBe('Update v1.0.6')
    expect(app.find('[data-testid="settings-update-dot"]').exists()).toBe(true)
    await app.find('[data-testid="header-update-open"]').trigger('click')
    await vi.waitFor(() => expect(app.find('[data-testid="about-tab"]').exists()).toBe(true), { timeout: 5000 })
    app.unmount()
  })
})
