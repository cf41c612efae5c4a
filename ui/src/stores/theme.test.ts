import { saveFileDialog } from '@/bridge/commands'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { fakeBridge } from '@/bridge/fake'
import { useThemeStore } from './theme'

vi.mock('@/bridge', () => import('@/bridge/fake'))

const root = document.documentElement
const bgApp = () => root.style.getPropertyValue('--color-bg-app')

const themeJson = (name: string, bg = '#f0f0f0', extra: Record<string, unknown> = {}) =>
  JSON.stringify({
    name,
    ui: { bgApp: bg, bgHeader: bg, bgCard: bg, bgPane: bg, border: '#cccccc', textMain: '#111111', accent: '#0055ff' },
    terminal: { background: bg, foreground: '#000000', cursor: '#ff0000' },
    ...extra,
  })

function start(stored: Record<string, string> = {}) {
  for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v)
  setActivePinia(createPinia())
  return useThemeStore()
}

beforeEach(() => {
  localStorage.clear()
  root.removeAttribute('style')
  root.className = ''
  fakeBridge.reset()
})

describe('theme store', () => {
  it.each([
    [{}, 'default', '#0b0f19'],
    [{ quillora_theme_id: 'nord' }, 'nord', '#2e3440'],
    [{ quillora_theme_id: 'gone' }, 'default', '#0b0f19'],
  ])('starts from %j with %s applied and stored', (stored, id, bg) => {
    const s = start(stored)
    expect(s.currentTheme.id).toBe(id)
    expect(bgApp()).toBe(bg)
    expect(root.classList.contains('dark')).toBe(true)
    expect(localStorage.getItem('quillora_theme_id')).toBe(id)
  })

  it('reads an unparsable custom list as empty', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(start({ quillora_custom_themes: '[oops' }).allThemes).toHaveLength(10)
    expect(warn).toHaveBeenCalledWith('Failed to load custom themes from localStorage:', expect.anything())
    warn.mockRestore()
  })

  it('leaves out stored custom entries that are not themes', () => {
    const kept = JSON.parse(themeJson('Kept'))
    const s = start({
      quillora_custom_themes: JSON.stringify([null, 7, { id: 'custom-x' }, { ...kept, id: 'custom-kept' }]),
      quillora_theme_id: 'custom-kept',
    })
    expect(s.customThemes.map((t) => t.id)).toEqual(['custom-kept'])
    expect(bgApp()).toBe('#f0f0f0')
  })

  it('switches themes, ignoring unknown ids', () => {
    const s = start()
    s.setTheme('github-light')
    expect([s.currentThemeId, bgApp(), root.classList.contains('light'), s.isCurrentThemeLight]).toEqual([
      'github-light',
      '#ffffff',
      true,
      true,
    ])
    s.setTheme('nope')
    expect(s.currentThemeId).toBe('github-light')
    expect(localStorage.getItem('quillora_theme_id')).toBe('github-light')
  })

  it('imports the same theme twice as one custom theme, applied and kept across starts', () => {
    let s = start()
    expect(s.importThemeFromJson(themeJson('My Theme', '#f0f0f0'))).toEqual({
      success: true,
      message: 'Theme "My Theme" loaded successfully!',
      themeId: 'custom-my-theme',
    })
    expect(s.importThemeFromJson(themeJson('My Theme', '#101010'))).toMatchObject({
      success: true,
      themeId: 'custom-my-theme',
    })
    expect(s.customThemes.map((t) => t.id)).toEqual(['custom-my-theme'])
    expect([s.currentThemeId, bgApp(), s.isCurrentThemeLight]).toEqual(['custom-my-theme', '#101010', false])
    s = start()
    expect([s.currentThemeId, s.allThemes.length, bgApp()]).toEqual(['custom-my-theme', 11, '#101010'])
  })

  it('refuses an invalid theme without changing anything', () => {
    const s = start()
    expect(s.importThemeFromJson('{"name":"x"}')).toEqual({
      success: false,
      message: 'Theme must have a "ui" color object',
    })
    expect([s.customThemes.length, s.currentThemeId]).toEqual([0, 'default'])
  })

  it('falls back to the default theme when the current custom one is deleted', () => {
    const s = start()
    s.importThemeFromJson(themeJson('Keep'))
    s.importThemeFromJson(themeJson('Drop'))
    s.deleteCustomTheme('custom-keep')
    expect(s.currentThemeId).toBe('custom-drop')
    s.deleteCustomTheme('custom-drop')
    expect([s.currentThemeId, bgApp(), localStorage.getItem('quillora_theme_id')]).toEqual([
      'default',
      '#0b0f19',
      'default',
    ])
    expect(JSON.parse(localStorage.getItem('quillora_custom_themes')!)).toEqual([])
  })
})

describe('theme export', () => {
  it('saves through the native dialog', async () => {
    fakeBridge.handle(saveFileDialog, () => '/home/u/quillora-theme-nord.json')
    const s = start()
    const nord = s.allThemes.find((t) => t.id === 'nord')!
    expect(await s.exportThemeJson(nord)).toEqual({
      success: true,
      message: 'Theme "Nord" exported to /home/u/quillora-theme-nord.json',
      path: '/home/u/quillora-theme-nord.json',
    })
    const { args } = fakeBridge.calls.find((c) => c.cmd === saveFileDialog.commandName)!
    expect(args).toMatchObject({
      defaultName: 'quillora-theme-nord.json',
      filterName: 'JSON Files (*.json)',
      filterExt: 'json',
    })
    expect(JSON.parse(args.content as string).ui).toEqual(nord.ui)
  })

  it('answers "Export cancelled" and downloads nothing when the dialog is cancelled', async () => {
    fakeBridge.handle(saveFileDialog, () => null)
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click')
    const s = start()
    expect(await s.exportThemeJson(s.currentTheme)).toEqual({ success: false, message: 'Export cancelled' })
    expect(click).not.toHaveBeenCalled()
    click.mockRestore()
  })

  it('falls back to a browser download when the dialog fails', async () => {
    fakeBridge.handle(saveFileDialog, () => {
      throw 'Failed to write file to /x: denied'
    })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const names: string[] = []
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      names.push(this.download)
    })
    const s = start()
    expect(await s.exportThemeJson(s.currentTheme)).toEqual({
      success: true,
      message: 'Theme "Quillora Cyber Navy (Default)" exported as quillora-theme-default.json',
    })
    expect(names).toEqual(['quillora-theme-default.json'])
    expect(warn).toHaveBeenCalledWith(
      'Native save dialog failed or unavailable, falling back to browser download:',
      'Failed to write file to /x: denied',
    )
    click.mockRestore()
    warn.mockRestore()
  })
})
