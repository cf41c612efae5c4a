import { describe, expect, it } from 'vitest'
import {
  applyThemeToDom,
  BUILT_IN_THEMES,
  isLightTheme,
  parseThemeJson,
  TERMINAL_COLOR_KEYS,
  themeExportJson,
  UI_COLOR_KEYS,
  type ThemeDefinition,
} from './themes'

const withBg = (bgApp: string, isLight?: boolean) =>
  ({ ...BUILT_IN_THEMES[0], isLight, ui: { ...BUILT_IN_THEMES[0].ui, bgApp } }) as ThemeDefinition

const validJson = (extra: Record<string, unknown> = {}) =>
  JSON.stringify({
    name: 'My Theme',
    ui: {
      bgApp: '#f0f0f0',
      bgHeader: '#eeeeee',
      bgCard: '#ffffff',
      bgPane: '#fafafa',
      border: '#cccccc',
      textMain: '#111111',
      accent: '#0055ff',
    },
    terminal: { background: '#ffffff', foreground: '#000000', cursor: '#ff0000' },
    ...extra,
  })

describe('built-in themes', () => {
  it('are ten complete palettes in list order, only the two light ones flagged', () => {
    expect(BUILT_IN_THEMES.map((t) => t.id)).toEqual([
      'default',
      'tokyo-night',
      'dracula',
      'catppuccin-mocha',
      'catppuccin-latte',
      'nord',
      'one-dark',
      'monokai-pro',
      'github-dark',
      'github-light',
    ])
    for (const theme of BUILT_IN_THEMES) {
      expect(Object.keys(theme.ui)).toEqual([...UI_COLOR_KEYS])
      expect(Object.keys(theme.terminal)).toEqual([...TERMINAL_COLOR_KEYS])
      for (const colour of [...Object.values(theme.ui), ...Object.values(theme.terminal)])
        expect(colour).toMatch(/^#([0-9a-f]{6}|[0-9a-f]{8})$/)
    }
    expect(BUILT_IN_THEMES.filter(isLightTheme).map((t) => t.id)).toEqual(['catppuccin-latte', 'github-light'])
    expect(BUILT_IN_THEMES.filter((t) => 'isLight' in t).map((t) => t.id)).toEqual(['catppuccin-latte', 'github-light'])
  })
})

describe('isLightTheme', () => {
  it.each([
    [undefined, false],
    [withBg('#f0f0f0'), true],
    [withBg('#808080'), true],
    [withBg('#7f7f7f'), false],
    [withBg('#fff'), false],
    [withBg('rgb(255,255,255)'), false],
    [withBg('#ffffff', false), false],
    [withBg('#000000', true), true],
  ])('%#: %s', (theme, light) => {
    expect(isLightTheme(theme)).toBe(light)
  })
})

describe('applyThemeToDom', () => {
  const root = document.documentElement
  const prop = (name: string) => root.style.getPropertyValue(name)

  it('sets the 18 properties and the light/dark class', () => {
    const latte = BUILT_IN_THEMES.find((t) => t.id === 'catppuccin-latte')!
    applyThemeToDom(latte)
    expect([root.classList.contains('light'), root.classList.contains('dark'), root.style.colorScheme]).toEqual([
      true,
      false,
      'light',
    ])
    expect([
      prop('--color-bg-app'),
      prop('--color-accent-secondary'),
      prop('--color-terminal-bg'),
      prop('--color-info'),
    ]).toEqual(['#eff1f5', '#40a02b', '#eff1f5', '#1e66f5'])
    applyThemeToDom(BUILT_IN_THEMES[0])
    expect([root.classList.contains('light'), root.classList.contains('dark'), root.style.colorScheme]).toEqual([
      false,
      true,
      'dark',
    ])
    expect(Array.from(root.style).filter((p) => p.startsWith('--color-'))).toHaveLength(18)
  })

  it.each([
    [true, { red: '', green: '', yellow: '', blue: '' }, ['#d20f39', '#40a02b', '#df8e1d', '#0055ff']],
    [false, { red: '', green: '', yellow: '', blue: '' }, ['#f38ba8', '#a6e3a1', '#f9e2af', '#0055ff']],
    [
      false,
      { red: '#111111', green: '#222222', yellow: '#333333', blue: '#444444' },
      ['#111111', '#222222', '#333333', '#444444'],
    ],
  ])('status colours of a light=%s theme fall back when missing', (light, colours, expected) => {
    const base = BUILT_IN_THEMES[0]
    applyThemeToDom({
      ...base,
      isLight: light,
      ui: { ...base.ui, accent: '#0055ff' },
      terminal: { ...base.terminal, ...colours },
    })
    expect(['--color-danger', '--color-success', '--color-warning', '--color-info'].map(prop)).toEqual(expected)
  })
})

describe('parseThemeJson', () => {
  it.each([
    ['{', /^Failed to parse JSON: /],
    ['[1]', 'JSON content must be an object'],
    ['"x"', 'JSON content must be an object'],
    ['{"ui":{}}', 'Theme must have a "name" string'],
    ['{"name":"x"}', 'Theme must have a "ui" color object'],
    ['{"name":"x","ui":{"bgApp":"#000000"}}', 'Theme ui is missing required color: "bgHeader"'],
    [
      validJson({
        ui: { bgApp: '#1', bgHeader: '#1', bgCard: '#1', bgPane: '#1', border: '#1', textMain: '#1', accent: '' },
      }),
      'Theme ui is missing required color: "accent"',
    ],
    [validJson({ terminal: 'x' }), 'Theme must have a "terminal" color object'],
    [
      validJson({ terminal: { background: '#000000', foreground: '#ffffff' } }),
      'Theme terminal is missing required color: "cursor"',
    ],
  ])('%s -> %s', (json, message) => {
    const result = parseThemeJson(json)
    expect(result.success).toBe(false)
    expect(result.message).toMatch(message)
  })

  it('fills the optional colours, drops other fields and ignores a given isLight', () => {
    const result = parseThemeJson(
      validJson({ isLight: false, extra: 1, id: 'Ocean Breeze!! 2024 / very long name here' }),
    )
    expect(result.success).toBe(true)
    if (!result.success) return
    const { theme } = result
    expect(theme.id).toBe('custom-ocean-breeze-2024-very-long-name')
    expect(Object.keys(theme).sort()).toEqual(['author', 'description', 'id', 'isCustom', 'name', 'terminal', 'ui'])
    expect(theme).toMatchObject({ description: 'Custom imported JSON theme', author: 'User', isCustom: true })
    expect(theme.ui).toMatchObject({
      bgHover: '#293548',
      borderActive: '#0055ff',
      textMuted: '#94a3b8',
      accentHover: '#0055ff',
      accentSecondary: '#10b981',
    })
    expect(theme.terminal).toMatchObject({
      cursorAccent: '#fafafa',
      selectionBackground: '#334155',
      brightWhite: '#ffffff',
      red: '#ef4444',
    })
    expect(Object.keys(theme.terminal)).toEqual([...TERMINAL_COLOR_KEYS])
    expect(isLightTheme(theme)).toBe(true)
    expect(result.message).toBe('Theme "My Theme" loaded successfully!')
  })

  it('exports what it imports, without the flags', () => {
    const latte = BUILT_IN_THEMES.find((t) => t.id === 'catppuccin-latte')!
    const text = themeExportJson(latte)
    expect(text).toContain('\n  "id": "catppuccin-latte"')
    expect(JSON.parse(text)).toEqual({
      id: latte.id,
      name: latte.name,
      description: latte.description,
      author: latte.author,
      ui: latte.ui,
      terminal: latte.terminal,
    })
    const back = parseThemeJson(text)
    expect(back.success && back.theme.terminal).toEqual(latte.terminal)
  })
})
