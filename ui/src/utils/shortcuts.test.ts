import { afterEach, describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import {
  captureShortcut,
  DEFAULT_SHORTCUTS,
  findKeymapAction,
  isEditableTarget,
  isPaneAction,
  KEYMAP_ACTIONS,
  KEYMAP_SCHEMES,
  matchShortcut,
  normalizeKeyName,
  publishKeymapAction,
  shortcutParts,
  subscribeKeymapAction,
  type KeyLike,
} from './shortcuts'

type Mods = Partial<Pick<KeyLike, 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey' | 'keyCode'>>
const ev = (key: string, code = '', mods: Mods = {}): KeyLike => ({
  key,
  code,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
})
const ctrl = { ctrlKey: true }
const ctrlShift = { ctrlKey: true, shiftKey: true }

describe('action table and schemes', () => {
  it('has a default for each of the 16 actions and exactly ten pane actions', () => {
    expect(Object.keys(DEFAULT_SHORTCUTS)).toHaveLength(16)
    expect(DEFAULT_SHORTCUTS.toggleView).toBe('Ctrl+`')
    const pane = KEYMAP_ACTIONS.filter((a) => isPaneAction(a.id)).map((a) => a.id)
    expect(pane).toEqual([
      'togglePane',
      'editPath',
      'refresh',
      'transferCopy',
      'transferMove',
      'newFolder',
      'deleteFiles',
      'navBack',
      'navForward',
      'navUp',
    ])
    expect(isPaneAction('openKeymap')).toBe(false)
  })

  it.each([
    ['default', {}],
    ['alt', { toggleView: 'Alt+T' }],
    ['function', { toggleView: 'F4', switchToTerminal: 'F1', switchToFiles: 'F3' }],
  ])('scheme %s differs from the defaults only in %j', (id, changes) => {
    const s = KEYMAP_SCHEMES.find((x) => x.id === id)!
    expect(s.shortcuts).toEqual({ ...DEFAULT_SHORTCUTS, ...changes })
  })

  it('keeps the shared data read-only', () => {
    expect(Object.isFrozen(DEFAULT_SHORTCUTS)).toBe(true)
    expect(Object.isFrozen(KEYMAP_SCHEMES[2].shortcuts)).toBe(true)
  })
})

describe('normalizeKeyName and shortcutParts', () => {
  it.each([
    ['`', '`'],
    ['Backquote', '`'],
    ['~', '`'],
    ['Dead', '`'],
    ['Esc', 'escape'],
    ['PgDn', 'pagedown'],
    ['PageUp', 'pageup'],
    ['pgup', 'pageup'],
    ['Left', 'arrowleft'],
    ['ArrowDown', 'arrowdown'],
    ['Comma', ','],
    [' F5 ', 'f5'],
  ])('%s -> %s', (name, normal) => {
    expect(normalizeKeyName(name)).toBe(normal)
  })

  it.each([
    ['', []],
    ['Ctrl + Shift+P', ['Ctrl', 'Shift', 'P']],
    ['F5', ['F5']],
  ])('%j -> %j', (text, parts) => {
    expect(shortcutParts(text)).toEqual(parts)
  })
})

describe('matchShortcut', () => {
  it.each([
    ['Ctrl+Shift+P', ev('P', 'KeyP', ctrlShift), true],
    ['ctrl+shift+p', ev('p', 'KeyP', ctrlShift), true],
    ['Control+L', ev('l', 'KeyL', ctrl), true],
    // A layout where the key gives another letter still matches by its physical code.
    ['Ctrl+L', ev('д', 'KeyL', ctrl), true],
    ['Alt+1', ev('¡', 'Digit1', { altKey: true }), true],
    ['Alt+1', ev('Unidentified', '', { altKey: true, keyCode: 49 }), true],
    ['Ctrl+`', ev('Dead', 'IntlBackslash', ctrl), true],
    ['Ctrl+`', ev('^', '', { ctrlKey: true, keyCode: 192 }), true],
    ['Ctrl+`', ev('`', 'Backquote', ctrl), true],
    ['Ctrl+,', ev(',', 'Comma', ctrl), true],
    ['Tab', ev('Unidentified', '', { keyCode: 9 }), true],
    ['Alt+Left', ev('ArrowLeft', 'ArrowLeft', { altKey: true }), true],
    ['Backspace', ev('Backspace', 'Backspace'), true],
    ['Cmd+K', ev('k', 'KeyK', { metaKey: true }), true],
    ['Cmd+K', ev('k', 'KeyK', ctrl), false],
    ['Ctrl+Shift+Tab', ev('Tab', 'Tab', ctrl), false],
    ['Ctrl+Tab', ev('Tab', 'Tab', ctrlShift), false],
    ['F5', ev('F5', 'F5', ctrl), false],
    ['Ctrl+A+B', ev('a', 'KeyA', ctrl), false],
    ['Ctrl', ev('Control', 'ControlLeft', ctrl), false],
    ['', ev('a', 'KeyA'), false],
    ['   ', ev(' ', 'Space'), false],
    ['Ctrl+L', ev('k', 'KeyK', ctrl), false],
  ])('%j against %o -> %s', (shortcut, event, matches) => {
    expect(matchShortcut(event, shortcut)).toBe(matches)
  })
})

describe('findKeymapAction', () => {
  it.each([
    [ev('Tab', 'Tab', ctrlShift), 'prevSession'],
    [ev('Tab', 'Tab', ctrl), 'nextSession'],
    [ev('Tab', 'Tab'), 'togglePane'],
    [ev('P', 'KeyP', ctrlShift), 'openKeymap'],
    [ev('F5', 'F5'), 'refresh'],
    [ev('F5', 'F5', { altKey: true }), 'transferCopy'],
    [ev('x', 'KeyX'), undefined],
  ])('default record: %o -> %s', (event, id) => {
    expect(findKeymapAction(event)).toBe(id)
  })

  it('uses the given record, also as a reactive value, and skips unset shortcuts', () => {
    const record = ref({ ...DEFAULT_SHORTCUTS, refresh: '', toggleView: 'F5' })
    expect(findKeymapAction(ev('F5', 'F5'), record)).toBe('toggleView')
    record.value.toggleView = ''
    expect(findKeymapAction(ev('F5', 'F5'), record)).toBeUndefined()
    expect(findKeymapAction(ev('F5', 'F5'), null)).toBe('refresh')
  })
})

describe('isEditableTarget', () => {
  const make = (html: string, selector: string) => {
    const host = document.createElement('div')
    host.innerHTML = html
    document.body.append(host)
    return host.querySelector(selector)
  }
  afterEach(() => {
    document.body.innerHTML = ''
  })

  it.each([
    ['<input type="text">', 'input', true],
    ['<input>', 'input', true],
    ['<input type="checkbox">', 'input', false],
    ['<input type="range">', 'input', false],
    ['<textarea></textarea>', 'textarea', true],
    ['<textarea class="xterm-helper-textarea"></textarea>', 'textarea', false],
    ['<div class="xterm"><input type="text"></div>', 'input', false],
    ['<div class="terminal"><span></span></div>', 'span', false],
    ['<div contenteditable="true"><b>x</b></div>', 'div', true],
    ['<div class="cm-editor"><div class="cm-line"></div></div>', '.cm-line', true],
    ['<button>go</button>', 'button', false],
    ['<div></div>', 'div', false],
  ])('%s -> %s', (html, selector, editable) => {
    expect(isEditableTarget(make(html, selector))).toBe(editable)
  })

  it('is false for things that are not elements', () => {
    expect(isEditableTarget(null)).toBe(false)
    expect(isEditableTarget(window)).toBe(false)
    expect(isEditableTarget(document.createTextNode('x'))).toBe(false)
  })
})

describe('captureShortcut', () => {
  it.each([
    [ev('P', 'KeyP', ctrlShift), 'Ctrl+Shift+P'],
    [ev('!', 'Digit1', { altKey: true }), 'Alt+1'],
    [ev('PageDown', 'PageDown', ctrl), 'Ctrl+PageDown'],
    [ev('F12', 'F12'), 'F12'],
    [ev('~', 'Backquote', ctrl), 'Ctrl+`'],
    [ev('Unidentified', '', { ctrlKey: true, keyCode: 192 }), 'Ctrl+`'],
    [ev(' ', 'Space', ctrl), 'Ctrl+Space'],
    [ev('ArrowLeft', 'ArrowLeft', { altKey: true }), 'Alt+Left'],
    [ev(',', 'Comma', ctrl), 'Ctrl+,'],
    [ev('Tab', 'Tab', ctrlShift), 'Ctrl+Shift+Tab'],
    [ev('k', 'KeyK', { metaKey: true, altKey: true }), 'Alt+Cmd+K'],
    [ev('Escape', 'Escape'), 'Escape'],
    [ev('é', 'Quote'), 'É'],
  ])('%o records %s', (event, shortcut) => {
    expect(captureShortcut(event)).toEqual({ shortcut, isModifierOnly: false, display: shortcut })
  })

  it.each([
    [ev('Shift', 'ShiftLeft', ctrlShift), 'Ctrl+Shift+...'],
    [ev('Control', 'ControlLeft', ctrl), 'Ctrl+...'],
    [ev('Meta', 'MetaLeft'), ''],
  ])('a modifier alone records nothing: %o shows %j', (event, display) => {
    expect(captureShortcut(event)).toEqual({ shortcut: null, isModifierOnly: true, display })
  })

  it('records what it then matches', () => {
    const event = ev('T', 'KeyT', { altKey: true, shiftKey: true })
    expect(matchShortcut(event, captureShortcut(event).shortcut)).toBe(true)
  })
})

describe('keymap action bus', () => {
  it('calls listeners in order, survives a throwing one, and unsubscribes', () => {
    const seen: string[] = []
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const offA = subscribeKeymapAction((id) => seen.push(`a:${id}`))
    const offBad = subscribeKeymapAction(() => {
      throw new Error('boom')
    })
    const offB = subscribeKeymapAction((id) => seen.push(`b:${id}`))
    publishKeymapAction('refresh')
    expect(seen).toEqual(['a:refresh', 'b:refresh'])
    expect(error).toHaveBeenCalledWith('Error in keymap listener:', expect.any(Error))
    offA()
    offBad()
    publishKeymapAction('navUp')
    expect(seen).toEqual(['a:refresh', 'b:refresh', 'b:navUp'])
    offB()
    publishKeymapAction('navUp')
    expect(seen).toHaveLength(3)
    error.mockRestore()
  })
})
