import {
  getSystemFonts,
  keychainImportProfiles,
  keychainListProfiles,
  pickAndReadFile,
  saveFileDialog,
  vaultDeleteFile,
  vaultLoadFile,
  vaultSaveFile,
} from '@/bridge/commands'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { defineComponent, h } from 'vue'
import { fakeBridge } from '@/bridge/fake'
import { useSettingsStore, type SystemFont } from '@/stores/settings'
import { useSftpStore } from '@/stores/sftp'
import { useThemeStore } from '@/stores/theme'
import { useUpdaterStore } from '@/stores/updater'
import { useVaultStore } from '@/stores/vault'
import { DEFAULT_SHORTCUTS, KEYMAP_SCHEMES } from '@/utils/shortcuts'
import { currentOnlyFamily, familyName, fontGroups, fontListFor } from './fonts'
import DeveloperTab from './DeveloperTab.vue'
import SettingsModal from './SettingsModal.vue'

vi.mock('@/bridge', () => import('@/bridge/fake'))

let fonts: SystemFont[] = []
let profiles: unknown[] = []
let picked: string | null | (() => never) = null
let saved: string | null = null
let vaultFile: string | null = null

beforeEach(() => {
  localStorage.clear()
  document.body.innerHTML = ''
  fakeBridge.reset()
  fonts = []
  profiles = []
  picked = null
  saved = null
  vaultFile = null
  fakeBridge.handle(getSystemFonts, () => fonts)
  fakeBridge.handle(pickAndReadFile, () => (typeof picked === 'function' ? picked() : picked))
  fakeBridge.handle(saveFileDialog, () => saved)
  fakeBridge.handle(keychainListProfiles, () => profiles)
  fakeBridge.handle(keychainImportProfiles, ({ profiles: list }) => {
    profiles = list as unknown[]
    return profiles.length
  })
  fakeBridge.handle(vaultLoadFile, () => vaultFile)
  fakeBridge.handle(vaultSaveFile, ({ content }) => void (vaultFile = content as string))
  setActivePinia(createPinia())
})
afterEach(() => vi.useRealTimers())

const calls = (cmd: string) => fakeBridge.calls.filter((c) => c.cmd === cmd)
const key = (init: KeyboardEventInit) =>
  window.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }))

// The dialog as the shell shows it: mounted while the store says so, closed through the store.
const Host = defineComponent(() => {
  const settings = useSettingsStore()
  return () =>
    settings.isSettingsModalOpen
      ? h(SettingsModal, { initialTab: settings.settingsModalTab, onClose: () => settings.closeSettings() })
      : null
})

async function openDialog(tab?: string) {
  const settings = useSettingsStore()
  const w = mount(Host, { attachTo: document.body })
  settings.openSettings(tab)
  await flushPromises()
  return { w, settings, dialog: () => w.find('[data-testid="settings-dialog"]') }
}
const currentTab = (w: VueWrapper) => w.find('.settings-body').attributes('data-tab')

describe('settings dialog frame', () => {
  it('opens first on Transfers, then on the tab it was last closed on', async () => {
    const { w, settings, dialog } = await openDialog()
    expect(currentTab(w)).toBe('transfers')
    await w.find('[data-testid="settings-tab-keymap"]').trigger('click')
    await w.find('[data-testid="settings-done"]').trigger('click')
    expect(dialog().exists()).toBe(false)
    settings.openSettings()
    await flushPromises()
    expect(currentTab(w)).toBe('keymap')
    settings.openSettings('about')
    await flushPromises()
    expect(currentTab(w)).toBe('about')
  })

  it.each([
    ['Escape', { key: 'Escape' }],
    ['Ctrl+,', { key: ',', ctrlKey: true }],
    ['Cmd with the comma key', { key: '<', code: 'Comma', metaKey: true }],
  ])(
    'closes on %s, on the backdrop and the close button, and asks for the fonts each time it opens',
    async (_n, init) => {
      const { w, settings, dialog } = await openDialog()
      expect(calls(getSystemFonts.commandName).length).toBeGreaterThanOrEqual(1)
      const before = calls(getSystemFonts.commandName).length
      key(init)
      await flushPromises()
      expect(dialog().exists()).toBe(false)
      for (const close of ['backdrop', 'settings-close']) {
        settings.openSettings()
        await flushPromises()
        if (close === 'backdrop') await dialog().trigger('mousedown')
        else await w.find(`[data-testid="${close}"]`).trigger('click')
        expect(dialog().exists()).toBe(false)
      }
      expect(calls(getSystemFonts.commandName).length).toBe(before + 2)
    },
  )

  it('leaves Escape to the vault dialog while it shows', async () => {
    const { dialog } = await openDialog()
    useVaultStore().showModal = true
    key({ key: 'Escape' })
    await flushPromises()
    expect(dialog().exists()).toBe(true)
  })

  it('marks the About tab while an update is available', async () => {
    const { w } = await openDialog()
    expect(w.find('[data-testid="about-update-dot"]').exists()).toBe(false)
    const u = useUpdaterStore()
    u.updateAvailable = true
    u.latestVersion = '1.0.6'
    await flushPromises()
    expect(w.find('[data-testid="about-update-dot"]').attributes('title')).toBe('Update v1.0.6 available')
  })
})

describe('keymap tab', () => {
  it('records a shortcut: modifiers alone show a hint, a full chord is kept; Escape only ends recording', async () => {
    const { w, settings, dialog } = await openDialog('keymap')
    const row = () => w.find('[data-action="toggleView"]')
    await row().find('[data-testid="keymap-edit"]').trigger('click')
    expect(row().find('[data-testid="keymap-recording"]').text()).toBe('Press keys...')
    key({ key: 'Control', ctrlKey: true })
    key({ key: 'Alt', ctrlKey: true, altKey: true })
    await flushPromises()
    expect(row().find('[data-testid="keymap-recording"]').text()).toBe('Ctrl+Alt+...')
    key({ key: 'y', code: 'KeyY', ctrlKey: true, altKey: true })
    await flushPromises()
    expect(settings.keymaps.toggleView).toBe('Ctrl+Alt+Y')
    expect(
      row()
        .findAll('kbd')
        .map((k) => k.text()),
    ).toEqual(['Ctrl', 'Alt', 'Y'])
    expect(row().find('[data-testid="keymap-shortcut"]').text()).toBe('Ctrl + Alt + Y')

    await row().find('[data-testid="keymap-edit"]').trigger('click')
    key({ key: 'Escape' })
    await flushPromises()
    expect([
      dialog().exists(),
      row().find('[data-testid="keymap-recording"]').exists(),
      settings.keymaps.toggleView,
    ]).toEqual([true, false, 'Ctrl+Alt+Y'])
    key({ key: 'Escape' })
    await flushPromises()
    expect(dialog().exists()).toBe(false)
  })

  it('gives Escape back to the dialog when another tab is chosen mid-recording', async () => {
    const { w, dialog } = await openDialog('keymap')
    await w.find('[data-action="refresh"] [data-testid="keymap-edit"]').trigger('click')
    await w.find('[data-testid="settings-tab-fonts"]').exists()
    await w.find('[data-testid="settings-tab-appearance"]').trigger('click')
    key({ key: 'Escape' })
    await flushPromises()
    expect(dialog().exists()).toBe(false)
  })

  it('stops listening when the dialog closes mid-recording', async () => {
    const { w, settings } = await openDialog('keymap')
    await w.find('[data-action="refresh"] [data-testid="keymap-edit"]').trigger('click')
    await w.find('[data-testid="settings-done"]').trigger('click')
    key({ key: 'F9' })
    expect(settings.keymaps.refresh).toBe('F5')
  })

  it('marks the preset the shortcuts equal, none after one change, and resets one action or all', async () => {
    const { w, settings } = await openDialog('keymap')
    const active = () =>
      KEYMAP_SCHEMES.filter((s) =>
        w.find(`[data-testid="keymap-scheme-${s.id}"] [data-testid="keymap-scheme-active"]`).exists(),
      ).map((s) => s.id)
    expect(active()).toEqual(['default'])
    await w.find('[data-testid="keymap-scheme-alt"]').trigger('click')
    expect([settings.keymaps.toggleView, active()]).toEqual(['Alt+T', ['alt']])
    settings.updateKeymap('newFolder', 'Ctrl+N')
    await flushPromises()
    expect(active()).toEqual([])
    const resets = () =>
      w
        .findAll('[data-testid="keymap-reset"]')
        .map((b) => b.element.closest('[data-action]')?.getAttribute('data-action'))
    expect(resets()).toEqual(['toggleView', 'newFolder'])
    await w.find('[data-action="newFolder"] [data-testid="keymap-reset"]').trigger('click')
    expect(active()).toEqual(['alt'])
    await w.find('[data-testid="keymap-reset-all"]').trigger('click')
    expect(settings.keymaps).toEqual(DEFAULT_SHORTCUTS)
  })
})

describe('font pickers', () => {
  it.each([
    ['"JetBrains Mono", ui-monospace, monospace', 'JetBrains Mono'],
    ["  'Fira Code' , monospace", 'Fira Code'],
    ['Inter, sans-serif', 'Inter'],
    ['"Unclosed, serif', 'Unclosed'],
    ['', ''],
  ])('reads the family of %j as %j', (list, family) => {
    expect(familyName(list)).toBe(family)
  })

  const installed: SystemFont[] = [
    { name: 'Cascadia Mono', is_monospace: true },
    { name: 'Noto Sans', is_monospace: false },
    { name: 'DejaVu Sans Mono', is_monospace: true },
    { name: 'Gentium', is_monospace: false },
  ]

  it.each([
    ['terminal', 'Cascadia Mono', '"Cascadia Mono", monospace'],
    ['terminal', 'Noto Sans', '"Noto Sans", sans-serif'],
    ['terminal', 'Not Installed', '"Not Installed", monospace'],
    ['browser', 'Not Installed', '"Not Installed", sans-serif'],
    ['browser', 'Gentium', 'Gentium, sans-serif'],
    ['browser', '', ''],
  ] as const)('in the %s picker, choosing %j stores %j', (kind, family, stored) => {
    expect(fontListFor(kind, family, installed)).toBe(stored)
  })

  it('groups installed fonts per picker and searches them', () => {
    const titles = (kind: 'terminal' | 'browser', search = '') =>
      fontGroups(kind, installed, search).map((g) => [g.title, g.fonts.map((f) => f.name)])
    expect(titles('terminal')).toEqual([
      ['Monospace & Coding Fonts (2)', ['Cascadia Mono', 'DejaVu Sans Mono']],
      ['All Other System Fonts (2)', ['Noto Sans', 'Gentium']],
    ])
    expect(titles('browser')).toEqual([
      ['Recommended UI Fonts (1)', ['Noto Sans']],
      ['Monospace Fonts (2)', ['Cascadia Mono', 'DejaVu Sans Mono']],
      ['All Other Fonts (1)', ['Gentium']],
    ])
    expect(titles('browser', 'SANS')).toEqual([
      ['Recommended UI Fonts (1)', ['Noto Sans']],
      ['Monospace Fonts (1)', ['DejaVu Sans Mono']],
    ])
    expect([
      currentOnlyFamily('"cascadia mono", monospace', installed),
      currentOnlyFamily('"Hack", monospace', installed),
    ]).toEqual([null, 'Hack'])
  })

  it('offers presets without installed fonts, a search only above 15 fonts, and a free text mode', async () => {
    const { w } = await openDialog('appearance')
    const picker = () => w.find('[data-testid="font-picker-terminal"]')
    const options = () =>
      picker()
        .findAll('option')
        .map((o) => o.text())
    expect([options()[0], options().length, options()]).toEqual([
      'Current: JetBrains Mono',
      8,
      expect.arrayContaining(['Cascadia Code / Consolas']),
    ])
    await w.find('[data-testid="settings-done"]').trigger('click')

    fonts = Array.from({ length: 15 }, (_, i) => ({ name: `Font ${i}`, is_monospace: i % 2 === 0 }))
    setActivePinia(createPinia())
    const second = await openDialog('appearance')
    await flushPromises()
    const select = () => second.w.find('[data-testid="font-picker-terminal"] select')
    expect(second.w.find('[data-testid="font-picker-terminal"] [data-testid="font-search"]').exists()).toBe(false)
    expect((select().element as HTMLSelectElement).selectedOptions[0].textContent?.trim()).toBe(
      'Current: JetBrains Mono',
    )
    await select().setValue('Font 2')
    expect(second.settings.terminalFontFamily).toBe('"Font 2", monospace')
    second.settings.systemFonts = [...second.settings.systemFonts, { name: 'Font 15', is_monospace: false }]
    await flushPromises()
    expect(second.w.find('[data-testid="font-picker-terminal"] [data-testid="font-search"]').exists()).toBe(true)

    await second.w.find('[data-testid="font-picker-browser"] [data-testid="font-custom-toggle"]').trigger('click')
    await second.w.find('[data-testid="font-picker-browser"] [data-testid="font-custom-input"]').setValue('Hack, serif')
    expect(second.settings.browserFontFamily).toBe('Hack, serif')
    expect(second.w.find('[data-testid="font-picker-browser"] [data-testid="font-custom-toggle"]').text()).toBe(
      'Choose from list',
    )
  })
})

describe('transfers tab', () => {
  async function transfers() {
    const opened = await openDialog('transfers')
    await opened.w.find('[data-testid="ignore-toggle"]').trigger('click')
    return opened
  }

  it('refuses a duplicate pattern for 3 seconds, keeping the field; adds a new one and clears it', async () => {
    vi.useFakeTimers()
    const { w, settings } = await transfers()
    const input = () => w.find('[data-testid="ignore-input"]')
    await input().setValue('  Node_Modules ')
    await input().trigger('keydown', { key: 'Enter' })
    expect(w.find('[data-testid="ignore-duplicate"]').text()).toBe('Pattern "Node_Modules" is already in the list.')
    expect((input().element as HTMLInputElement).value).toBe('  Node_Modules ')
    await vi.advanceTimersByTimeAsync(2999)
    expect(w.find('[data-testid="ignore-duplicate"]').exists()).toBe(true)
    await vi.advanceTimersByTimeAsync(1)
    expect(w.find('[data-testid="ignore-duplicate"]').exists()).toBe(false)
    await input().setValue(' dist ')
    await w.find('[data-testid="ignore-add"]').trigger('click')
    expect([settings.transferIgnorePatterns.at(-1), (input().element as HTMLInputElement).value]).toEqual(['dist', ''])
    expect(w.find('[data-testid="ignore-add"]').attributes('disabled')).toBeDefined()
  })

  it('offers the quick-add presets not yet listed, then only the all-presets text', async () => {
    const { w, settings } = await transfers()
    const presets = () => w.findAll('[data-testid="ignore-presets"] button').map((b) => b.text().replace('+ ', ''))
    expect(presets()).toEqual(['dist', 'build', '.next', '.nuxt', 'target', 'vendor', '.venv', 'coverage', '*.bak'])
    settings.transferIgnorePatterns = ['NODE_MODULES']
    await flushPromises()
    expect(presets()).not.toContain('node_modules')
    while (presets().length) await w.find('[data-testid="ignore-presets"] button').trigger('click')
    expect(w.find('[data-testid="ignore-presets-done"]').text()).toBe('All common presets are currently active.')
    expect(settings.transferIgnorePatterns).toHaveLength(17)
    await w.find('[data-testid="ignore-toggle"]').trigger('click')
    expect(w.find('[data-testid="ignore-off"]').exists()).toBe(true)
  })

  it('binds the queue, the conflict policy and the FTP data type', async () => {
    const { w } = await openDialog('transfers')
    const sftp = useSftpStore()
    await w.find('[data-testid="transfers-max"]').setValue('1')
    expect([sftp.queue.maxSimultaneousTransfers, w.find('[data-testid="transfers-connections"]').text()]).toEqual([
      1,
      '1 connection',
    ])
    await w.find('[data-testid="transfers-max"]').setValue('7')
    expect(w.find('[data-testid="transfers-connections"]').text()).toBe('7 connections')
    await w.find('[data-testid="transfers-conflict"]').setValue('skip')
    await w.find('[data-testid="transfers-ftp-mode"]').setValue('ascii')
    await w.find('[data-testid="transfers-auto-remove"]').trigger('click')
    expect([
      sftp.conflicts.conflictPolicy,
      useSettingsStore().ftpTransferMode,
      sftp.queue.autoRemoveSuccessful,
    ]).toEqual(['skip', 'ascii', true])
  })
})

describe('password vault tab', () => {
  const exportForm = async () => {
    const opened = await openDialog('security')
    await opened.w.find('[data-testid="backup-export"]').trigger('click')
    return opened
  }
  const message = (w: VueWrapper) =>
    w.find('[data-testid="backup-message-text"]').exists() ? w.find('[data-testid="backup-message-text"]').text() : null
  // Key derivation runs in the platform's crypto: wait for its outcome on the page.
  const settled = (w: VueWrapper) =>
    vi.waitFor(() => expect(w.find('[data-testid="backup-export"]').attributes('disabled')).toBeUndefined(), {
      timeout: 5000,
    })

  it.each([
    ['abc', 'abc', 'Backup password must be at least 4 characters long.'],
    ['abcd', 'abce', 'Backup passwords do not match.'],
  ])('refuses password %j confirmed as %j without calling anything', async (password, confirm, text) => {
    const { w } = await exportForm()
    const exported = vi.spyOn(useVaultStore(), 'exportEncryptedBackup')
    await w.find('[data-testid="backup-password"]').setValue(password)
    await w.find('[data-testid="backup-confirm"]').setValue(confirm)
    await w.find('[data-testid="backup-export-form"]').trigger('submit')
    await settled(w)
    expect([message(w), exported.mock.calls.length]).toEqual([text, 0])
    expect(
      fakeBridge.calls.filter((c) => c.cmd !== getSystemFonts.commandName && c.cmd !== vaultLoadFile.commandName),
    ).toEqual([])
  })

  it('keeps the form without a message when the save dialog is cancelled, and reports a saved backup', async () => {
    profiles = [{ id: 'p1', name: 'one' }]
    const { w } = await exportForm()
    await w.find('[data-testid="backup-password"]').setValue('backup-pw')
    await w.find('[data-testid="backup-confirm"]').setValue('backup-pw')
    await w.find('[data-testid="backup-export-form"]').trigger('submit')
    await settled(w)
    expect([w.find('[data-testid="backup-export-form"]').exists(), message(w)]).toEqual([true, null])
    saved = '/home/u/backup.json'
    await w.find('[data-testid="backup-export-form"]').trigger('submit')
    await settled(w)
    expect([w.find('[data-testid="backup-export-form"]').exists(), message(w)]).toEqual([
      false,
      'Exported 1 profile and 0 vault credentials.',
    ])
  })

  it('restores a backup in replace mode and reloads the profiles; a wrong password keeps the form', async () => {
    profiles = [
      { id: 'p1', name: 'one' },
      { id: 'p2', name: 'two' },
    ]
    let backup = ''
    fakeBridge.handle(saveFileDialog, ({ content }) => ((backup = content as string), '/tmp/b.json'))
    const { w } = await exportForm()
    await w.find('[data-testid="backup-password"]').setValue('backup-pw')
    await w.find('[data-testid="backup-confirm"]').setValue('backup-pw')
    await w.find('[data-testid="backup-export-form"]').trigger('submit')
    await settled(w)
    profiles = []
    picked = backup
    await w.find('[data-testid="backup-import"]').trigger('click')
    await flushPromises()
    await w.find('[data-testid="backup-import-form"]').trigger('submit')
    expect(message(w)).toBe('Please enter the backup password.')
    await w.find('[data-testid="backup-import-password"]').setValue('wrong-pw')
    await w.find('[data-testid="backup-import-form"]').trigger('submit')
    await settled(w)
    expect([w.find('[data-testid="backup-import-form"]').exists(), message(w)]).toEqual([
      true,
      'Incorrect backup password or corrupted backup file.',
    ])
    await w.find('[data-testid="backup-import-password"]').setValue('backup-pw')
    await w.find('[data-testid="backup-replace"]').trigger('click')
    const listedBefore = calls(keychainListProfiles.commandName).length
    await w.find('[data-testid="backup-import-form"]').trigger('submit')
    await settled(w)
    expect(message(w)).toBe('Restored 2 profiles and 0 vault credentials.')
    expect(calls(keychainImportProfiles.commandName).at(-1)?.args.replaceExisting).toBe(true)
    expect(calls(keychainListProfiles.commandName).length).toBe(listedBefore + 1)
  })

  it.each([
    ['a cancelled pick', () => null, null],
    [
      'a failing pick',
      () => {
        throw 'no portal'
      },
      'no portal',
    ],
  ])('opens no import form after %s', async (_n, pick, text) => {
    const { w } = await openDialog('security')
    picked = pick as () => never
    await w.find('[data-testid="backup-import"]').trigger('click')
    await flushPromises()
    expect([w.find('[data-testid="backup-import-form"]').exists(), message(w)]).toEqual([false, text])
  })

  it('shows the vault state and its actions', async () => {
    const { w } = await openDialog('security')
    const vault = useVaultStore()
    expect(w.find('[data-testid="vault-state"]').text()).toBe('Not Configured')
    await w.find('[data-testid="vault-setup"]').trigger('click')
    expect([vault.showModal, vault.modalMode]).toEqual([true, 'setup'])
    vault.showModal = false
    await vault.setupMasterPassword('master-pw')
    await flushPromises()
    expect(w.find('[data-testid="vault-state"]').text()).toBe('Unlocked')
    await w.find('[data-testid="vault-lock"]').trigger('click')
    expect(w.find('[data-testid="vault-state"]').text()).toBe('Locked')
    fakeBridge.handle(vaultDeleteFile, () => void (vaultFile = null))
    await w.find('[data-testid="vault-reset"]').trigger('click')
    await w.find('[data-testid="vault-reset-yes"]').trigger('click')
    await flushPromises()
    expect([
      vaultFile,
      w.find('[data-testid="vault-reset-confirm"]').exists(),
      w.find('[data-testid="vault-state"]').text(),
    ]).toEqual([null, false, 'Not Configured'])
  })
})

describe('themes tab', () => {
  const theme = JSON.stringify({
    name: 'My Theme',
    ui: {
      bgApp: '#f0f0f0',
      bgHeader: '#fff',
      bgCard: '#fff',
      bgPane: '#fff',
      border: '#ccc',
      textMain: '#111',
      accent: '#06c',
    },
    terminal: { background: '#fff', foreground: '#111', cursor: '#06c' },
  })
  const themeMessage = (w: VueWrapper) => w.find('[data-testid="theme-message"]').text()

  it('imports a pasted theme, shows its message for 4 s and closes the small dialog; Escape there leaves the settings open', async () => {
    vi.useFakeTimers()
    const { w, dialog } = await openDialog('themes')
    await w.find('[data-testid="theme-paste"]').trigger('click')
    key({ key: 'Escape' })
    await flushPromises()
    expect([dialog().exists(), w.find('[data-testid="theme-paste-text"]').exists()]).toEqual([true, false])
    await w.find('[data-testid="theme-paste"]').trigger('click')
    await w.find('[data-testid="theme-paste-text"]').setValue('{"name": 1}')
    await w.find('[data-testid="theme-paste-import"]').trigger('click')
    expect([themeMessage(w), w.find('[data-testid="theme-paste-text"]').exists()]).toEqual([
      '⚠️Theme must have a "name" string',
      true,
    ])
    await w.find('[data-testid="theme-paste-text"]').setValue(theme)
    await w.find('[data-testid="theme-paste-import"]').trigger('click')
    expect([themeMessage(w), w.find('[data-testid="theme-paste-text"]').exists()]).toEqual([
      '✅Theme "My Theme" loaded successfully!',
      false,
    ])
    expect(useThemeStore().currentThemeId).toBe('custom-my-theme')
    expect(w.find('[data-theme-id="custom-my-theme"]').text()).toContain('Custom JSON')
    expect(w.find('[data-theme-id="custom-my-theme"]').text()).toContain('☀️ Light')
    await vi.advanceTimersByTimeAsync(4000)
    expect(w.find('[data-testid="theme-message"]').exists()).toBe(false)
  })

  it('loads a picked file, does nothing on a cancelled pick, and falls back to the file chooser when the picker fails', async () => {
    const { w } = await openDialog('themes')
    await w.find('[data-testid="theme-load"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid="theme-message"]').exists()).toBe(false)
    picked = theme
    await w.find('[data-testid="theme-load"]').trigger('click')
    await flushPromises()
    expect(themeMessage(w)).toBe('✅Theme "My Theme" loaded successfully!')
    picked = () => {
      throw 'no dialog here'
    }
    const chooser = w.find('[data-testid="theme-file-input"]').element as HTMLInputElement
    const opened = vi.spyOn(chooser, 'click').mockImplementation(() => {})
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    await w.find('[data-testid="theme-load"]').trigger('click')
    await flushPromises()
    expect(opened).toHaveBeenCalledOnce()
  })

  it('hides a cancelled export and shows a saved one; a click on a card makes it current', async () => {
    const { w } = await openDialog('themes')
    await w.find('[data-testid="theme-export"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid="theme-message"]').exists()).toBe(false)
    saved = '/home/u/t.json'
    await w.find('[data-theme-id="nord"]').trigger('click')
    await w.find('[data-theme-id="nord"] .theme-card__json').trigger('click')
    await flushPromises()
    expect(themeMessage(w)).toBe('✅Theme "Nord" exported to /home/u/t.json')
    expect([useThemeStore().currentThemeId, w.find('[data-theme-id="nord"]').text()]).toEqual([
      'nord',
      expect.stringContaining('✓'),
    ])
  })
})

describe('developer tab', () => {
  it('asks for a command only for the custom editor, and pauses, resumes or removes a pairing', async () => {
    const pairing = (id: string, enabled: boolean) => ({
      id,
      local_dir: `/src/${id}`,
      remote_dir: `/srv/${id}`,
      enabled,
      status: enabled ? 'watching' : 'paused',
      files_uploaded: 3,
    })
    const w = mount(DeveloperTab, { props: { pairings: [pairing('a', true), pairing('b', false)] } })
    const settings = useSettingsStore()
    expect(w.find('[data-testid="editor-custom-command"]').exists()).toBe(false)
    await w.find('[data-testid="editor-custom"]').trigger('click')
    await w.find('[data-testid="editor-custom-command"]').setValue('nvim')
    expect([settings.preferredExternalEditor, settings.customExternalEditorCommand]).toEqual(['custom', 'nvim'])
    expect(w.find('[data-pairing="a"]').text()).toContain('/src/a ➔ /srv/a')
    for (const id of ['a', 'b']) await w.find(`[data-pairing="${id}"] button`).trigger('click')
    await w.find('[data-pairing="b"] [title="Remove pairing"]').trigger('click')
    expect([w.emitted('toggle'), w.emitted('remove')]).toEqual([
      [
        ['a', false],
        ['b', true],
      ],
      [['b']],
    ])
    await w.setProps({ pairings: [] })
    expect(w.find('[data-testid="pairings-empty"]').exists()).toBe(true)
  })
})
