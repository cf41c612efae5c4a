import { getSystemFonts } from '@/bridge/commands'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { fakeBridge } from '@/bridge/fake'
import { DEFAULT_SHORTCUTS } from '@/utils/shortcuts'
import { DEFAULT_BROWSER_FONT, DEFAULT_IGNORE_PATTERNS, DEFAULT_TERMINAL_FONT, useSettingsStore } from './settings'

vi.mock('@/bridge', () => import('@/bridge/fake'))

const scale = () => document.documentElement.style.getPropertyValue('--ui-font-scale')

function start(stored: Record<string, string> = {}) {
  for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v)
  setActivePinia(createPinia())
  return useSettingsStore()
}

beforeEach(() => {
  localStorage.clear()
  document.documentElement.removeAttribute('style')
  fakeBridge.reset()
  fakeBridge.handle(getSystemFonts, () => [])
})

describe('first start', () => {
  it('gives the defaults, switches the ignore filter off and applies the scale', () => {
    const s = start()
    expect(s.$state).toMatchObject({
      terminalFontFamily: DEFAULT_TERMINAL_FONT,
      terminalFontSize: 13,
      terminalLineHeight: 1.25,
      browserFontFamily: DEFAULT_BROWSER_FONT,
      browserFontSize: 12,
      browserRowDensity: 'normal',
      uiFontSize: 13,
      editorVimMode: true,
      editorFontSize: 13,
      preferredExternalEditor: 'default',
      customExternalEditorCommand: '',
      keymaps: DEFAULT_SHORTCUTS,
      enableTransferIgnoreFilter: false,
      transferIgnorePatterns: [...DEFAULT_IGNORE_PATTERNS],
      ftpTransferMode: 'auto',
      isSettingsModalOpen: false,
      settingsModalTab: 'transfers',
    })
    expect(DEFAULT_TERMINAL_FONT.startsWith('"JetBrains Mono", ')).toBe(true)
    expect(scale()).toBe('1.0833')
    expect(localStorage.getItem('quillora_transfer_ignore_default_disabled_v1')).toBe('true')
    expect(localStorage.getItem('quillora_enable_transfer_ignore')).toBe('false')
  })
})

describe('reading stored values', () => {
  it.each([
    ['quillora_terminal_font_size', '0', 'terminalFontSize', 13],
    ['quillora_terminal_font_size', 'big', 'terminalFontSize', 13],
    ['quillora_terminal_font_size', '40', 'terminalFontSize', 40],
    ['quillora_terminal_line_height', '1.5', 'terminalLineHeight', 1.5],
    ['quillora_browser_density', 'spacious', 'browserRowDensity', 'spacious'],
    ['quillora_editor_vim_mode', 'false', 'editorVimMode', false],
    ['quillora_editor_vim_mode', 'no', 'editorVimMode', true],
    ['quillora_external_editor', 'subl', 'preferredExternalEditor', 'subl'],
    ['quillora_ftp_transfer_mode', 'ascii', 'ftpTransferMode', 'ascii'],
    ['quillora_ftp_transfer_mode', 'ebcdic', 'ftpTransferMode', 'auto'],
  ])('%s = %j gives %s %j', (key, text, member, value) => {
    const s = start({ [key]: text })
    expect((s as unknown as Record<string, unknown>)[member]).toBe(value)
  })

  it.each([
    ['40', '1.5'],
    ['0', '1.0833'],
    ['8', '0.9167'],
    ['12', '1'],
  ])('interface size %s applies the scale %s and stays unclamped', (text, applied) => {
    const s = start({ quillora_ui_font_size: text })
    expect(scale()).toBe(applied)
    expect(s.uiFontSize).toBe(Number(text) || 13)
  })

  it.each([
    [false, 'true', undefined, false],
    [true, 'true', 'true', true],
    [true, 'false', 'false', false],
  ])('ignore filter: flag present %s, stored %j', (flag, stored, after, enabled) => {
    const s = start({
      ...(flag ? { quillora_transfer_ignore_default_disabled_v1: 'true' } : {}),
      quillora_enable_transfer_ignore: stored,
    })
    expect(s.enableTransferIgnoreFilter).toBe(enabled)
    expect(localStorage.getItem('quillora_enable_transfer_ignore')).toBe(after ?? 'false')
  })

  it.each([
    ['["dist","build"]', ['dist', 'build']],
    ['["dist","cache","target"]', ['dist', 'cache', 'target']],
    ['[]', [...DEFAULT_IGNORE_PATTERNS]],
    ['{"a":1}', [...DEFAULT_IGNORE_PATTERNS]],
    ['not json', [...DEFAULT_IGNORE_PATTERNS]],
  ])('stored ignore list %s is kept as the user left it (%j)', (text, patterns) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(start({ quillora_transfer_ignore_patterns: text }).transferIgnorePatterns).toEqual(patterns)
    if (text === 'not json')
      expect(warn).toHaveBeenCalledWith('Failed to parse saved transfer ignore patterns:', expect.anything())
    warn.mockRestore()
  })
})

describe('keymaps load rule', () => {
  const storedKeymaps = () => JSON.parse(localStorage.getItem('quillora_keymaps') ?? 'null')

  it('moves an old Copy on F5 to Alt+F5 and stores the record at once', () => {
    const s = start({
      quillora_keymap_ctrl_shift_p_v1: 'true',
      quillora_keymaps: '{"transferCopy":"F5","navUp":"Alt+Up"}',
    })
    expect(s.keymaps).toEqual({ ...DEFAULT_SHORTCUTS, transferCopy: 'Alt+F5', refresh: 'F5', navUp: 'Alt+Up' })
    expect(storedKeymaps()).toEqual(s.keymaps)
  })

  it('gives a missing refresh its default without rewriting the record', () => {
    const s = start({ quillora_keymap_ctrl_shift_p_v1: 'true', quillora_keymaps: '{"navUp":"Alt+Up"}' })
    expect(s.keymaps.refresh).toBe('F5')
    expect(storedKeymaps()).toEqual({ navUp: 'Alt+Up' })
  })

  it('moves openKeymap off Ctrl+, once, and keeps the user choice afterwards', () => {
    let s = start({ quillora_keymaps: '{"openKeymap":"Ctrl+,","refresh":"F5"}' })
    expect(s.keymaps.openKeymap).toBe('Ctrl+Shift+P')
    expect(localStorage.getItem('quillora_keymap_ctrl_shift_p_v1')).toBe('true')
    expect(storedKeymaps().openKeymap).toBe('Ctrl+Shift+P')
    s.updateKeymap('openKeymap', 'Ctrl+,')
    s = start()
    expect(s.keymaps.openKeymap).toBe('Ctrl+,')
  })

  it('keeps Ctrl+, that a user picked after a first start without a record', () => {
    start().updateKeymap('openKeymap', 'Ctrl+,')
    expect(start().keymaps.openKeymap).toBe('Ctrl+,')
  })

  it('falls back to the defaults for a record that does not parse', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(start({ quillora_keymaps: '{oops' }).keymaps).toEqual(DEFAULT_SHORTCUTS)
    expect(warn).toHaveBeenCalledWith('Failed to parse saved keymaps:', expect.anything())
    warn.mockRestore()
  })
})

describe('writing back', () => {
  it('stores each change, records and lists also on changes inside them', () => {
    const s = start()
    s.terminalFontSize = 15
    s.editorVimMode = false
    s.browserRowDensity = 'compact'
    s.transferIgnorePatterns.push('dist')
    s.updateKeymap('refresh', 'Ctrl+R')
    s.keymaps.navUp = 'Alt+Up'
    expect(localStorage.getItem('quillora_terminal_font_size')).toBe('15')
    expect(localStorage.getItem('quillora_editor_vim_mode')).toBe('false')
    expect(localStorage.getItem('quillora_browser_density')).toBe('compact')
    expect(JSON.parse(localStorage.getItem('quillora_transfer_ignore_patterns')!)).toEqual([
      ...DEFAULT_IGNORE_PATTERNS,
      'dist',
    ])
    expect(JSON.parse(localStorage.getItem('quillora_keymaps')!)).toMatchObject({ refresh: 'Ctrl+R', navUp: 'Alt+Up' })
    const again = start()
    expect(again.terminalFontSize).toBe(15)
    expect(again.transferIgnorePatterns).toContain('dist')
  })

  it('re-applies the scale when the interface size changes, and resets it', () => {
    const s = start()
    s.uiFontSize = 18
    expect(scale()).toBe('1.5')
    s.resetUiFontDefaults()
    expect([s.uiFontSize, scale()]).toEqual([13, '1.0833'])
  })
})

describe('operations', () => {
  it('zooms the terminal within 8..32 and resets it', () => {
    const s = start({ quillora_terminal_font_size: '32' })
    s.zoomInTerminal()
    expect(s.terminalFontSize).toBe(32)
    s.terminalFontSize = 8
    s.zoomOutTerminal()
    expect(s.terminalFontSize).toBe(8)
    s.terminalFontSize = 0
    s.zoomInTerminal()
    expect(s.terminalFontSize).toBe(14)
    s.resetTerminalZoom()
    expect(s.terminalFontSize).toBe(13)
  })

  it('edits, resets and presets the keymaps', () => {
    const s = start()
    s.updateKeymap('refresh', 'Ctrl+R')
    s.resetKeymapAction('refresh')
    expect(s.keymaps.refresh).toBe('F5')
    s.applyKeymapPreset('function')
    expect(s.keymaps).toMatchObject({
      toggleView: 'F4',
      switchToTerminal: 'F1',
      switchToFiles: 'F3',
      refresh: 'F5',
      openKeymap: 'Ctrl+Shift+P',
    })
    s.applyKeymapPreset('nope')
    expect(s.keymaps.toggleView).toBe('F4')
    s.resetAllKeymaps()
    expect(s.keymaps).toEqual(DEFAULT_SHORTCUTS)
  })

  it.each([
    ['  Node_Modules  ', false],
    ['   ', false],
    [' dist ', true],
  ])('addIgnorePattern(%j) -> %s', (text, added) => {
    const s = start()
    expect(s.addIgnorePattern(text)).toBe(added)
    expect(s.transferIgnorePatterns).toEqual(
      added ? [...DEFAULT_IGNORE_PATTERNS, text.trim()] : [...DEFAULT_IGNORE_PATTERNS],
    )
  })

  it('removes patterns ignoring case and resets the list', () => {
    const s = start({ quillora_transfer_ignore_patterns: '["Build","build","x"]' })
    s.removeIgnorePattern(' BUILD ')
    expect(s.transferIgnorePatterns).toEqual(['x'])
    s.resetIgnorePatterns()
    expect(s.transferIgnorePatterns).toEqual([...DEFAULT_IGNORE_PATTERNS])
  })

  it('cycles the FTP mode auto -> binary -> ascii -> auto', () => {
    const s = start()
    expect([s.cycleFtpTransferMode(), s.cycleFtpTransferMode(), s.cycleFtpTransferMode()]).toEqual([
      'binary',
      'ascii',
      'auto',
    ])
    expect(localStorage.getItem('quillora_ftp_transfer_mode')).toBe('auto')
  })

  it('opens and closes the settings dialog', () => {
    const s = start()
    s.openSettings('keymaps')
    expect([s.isSettingsModalOpen, s.settingsModalTab]).toEqual([true, 'keymaps'])
    s.closeSettings()
    s.openSettings('')
    expect([s.isSettingsModalOpen, s.settingsModalTab]).toEqual([true, 'keymaps'])
  })
})

describe('ignore matching', () => {
  const patterns = ['/Logs', '*.log', 'tmp*', 'a*b', '*', '  ']
  const matcher = (list: string[], enabled = true) => {
    const s = start({
      quillora_transfer_ignore_default_disabled_v1: 'true',
      quillora_enable_transfer_ignore: String(enabled),
      quillora_transfer_ignore_patterns: JSON.stringify(list),
    })
    return s
  }

  it.each([
    ['logs', undefined, '/Logs'],
    ['x.txt', 'Logs\\x.txt', '/Logs'],
    ['x.txt', 'C:\\Logs\\x.txt', '*'],
    ['APP.LOG', undefined, '*.log'],
    ['tmpfile', undefined, 'tmp*'],
    ['axb', undefined, '*'],
  ])('%s (%s) matches %j first', (name, rel, pattern) => {
    expect(matcher(patterns).getMatchedIgnorePattern(name, rel)).toBe(pattern)
  })

  it.each([
    ['a*b', true],
    ['axb', false],
    ['app.log', false],
  ])('a * in the middle is literal: %s -> %s', (name, ignored) => {
    expect(matcher(['a*b', '*.txt']).isPatternIgnored(name)).toBe(ignored)
  })

  it.each([
    ['x', 'src/tmpdir/x', true],
    ['x', '/tmpdir/x', false],
    ['x', 'd:tmp/x', false],
    ['x.bak', 'dir/x.LOG.bak', false],
  ])('relative path: %s in %s -> %s', (name, rel, ignored) => {
    expect(matcher(['tmpdir', '*.log']).isPatternIgnored(name, rel)).toBe(ignored)
  })

  it('matches nothing with the filter off or an empty list', () => {
    expect(matcher(['*'], false).getMatchedIgnorePattern('a')).toBeUndefined()
    const s = matcher(['*'])
    s.transferIgnorePatterns = []
    expect(s.isPatternIgnored('a')).toBe(false)
  })
})

describe('system fonts', () => {
  it('loads when first asked, not at creation, and keeps a non-empty list', async () => {
    const fonts = [{ name: 'Fira Code', is_monospace: true }]
    fakeBridge.handle(getSystemFonts, () => fonts)
    const s = start()
    const asked = () => fakeBridge.calls.filter((c) => c.cmd === getSystemFonts.commandName)
    expect(asked()).toHaveLength(0)
    await s.loadSystemFonts()
    expect(s.systemFonts).toEqual(fonts)
    expect(s.isLoadingSystemFonts).toBe(false)
    await s.loadSystemFonts()
    expect(asked()).toHaveLength(1)
  })

  it('logs a failure and clears the loading flag', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    fakeBridge.handle(getSystemFonts, () => {
      throw 'Failed to fetch system fonts: boom'
    })
    const s = start()
    await s.loadSystemFonts()
    expect(s.systemFonts).toEqual([])
    expect(s.isLoadingSystemFonts).toBe(false)
    expect(error).toHaveBeenCalledWith('Failed to load system fonts:', 'Failed to fetch system fonts: boom')
    error.mockRestore()
  })
})
