// The file editor's CodeMirror pieces: theme and syntax colours from the current theme, language
// detection from the catalogue (each grammar a script of its own, loaded when first needed), the
// vim add-on and the key bindings around it.
import { Compartment, EditorState, Prec, type Extension } from '@codemirror/state'
import { EditorView, keymap, type KeyBinding, type ViewUpdate } from '@codemirror/view'
import { basicSetup } from 'codemirror'
import { HighlightStyle, LanguageDescription, syntaxHighlighting } from '@codemirror/language'
import { languages } from '@codemirror/language-data'
import { indentLess, indentMore, insertTab } from '@codemirror/commands'
import { tags as t } from '@lezer/highlight'
import { getCM, Vim, vim } from '@replit/codemirror-vim'
import type { ThemeDefinition } from '@/styles/themes'

export { EditorView, EditorState, Compartment, getCM, Vim }

export const DEFAULT_EDITOR_FONT = '"JetBrains Mono", ui-monospace, monospace'

export interface EditorLook {
  theme: ThemeDefinition
  isLight: boolean
  fontSize?: number | null
  fontFamily?: string | null
}

/** The editor theme and syntax colours of a theme, with each key's fallbacks. */
export function editorTheme({ theme, isLight, fontSize, fontFamily }: EditorLook): Extension {
  const ui = theme.ui
  const term = (theme.terminal ?? {}) as Partial<ThemeDefinition['terminal']>
  const cursor = term.cursor || ui.accent
  const selection = term.selectionBackground
  const sel = (alpha: number) => selection || `rgba(99, 102, 241, ${alpha})`
  const font = fontFamily || DEFAULT_EDITOR_FONT
  const view = EditorView.theme(
    {
      '&': {
        height: '100%',
        fontSize: `${fontSize || 13}px`,
        backgroundColor: ui.bgPane,
        color: term.foreground || ui.textMain,
      },
      '.cm-scroller': { fontFamily: font, lineHeight: '1.55' },
      '.cm-content': { padding: '10px 0', caretColor: cursor },
      '.cm-cursor, .cm-dropCursor': { borderLeftColor: cursor, borderLeftWidth: '2px' },
      '.cm-gutters': {
        backgroundColor: ui.bgPane,
        color: ui.textMuted,
        borderRight: `1px solid ${ui.border}`,
        paddingRight: '8px',
      },
      '.cm-activeLineGutter': { backgroundColor: 'transparent', color: ui.accent, fontWeight: 'bold' },
      '.cm-foldGutter': { paddingLeft: '4px', color: ui.textMuted },
      '.cm-activeLine': {
        backgroundColor: ui.bgHover || (isLight ? 'rgba(0, 0, 0, 0.04)' : 'rgba(255, 255, 255, 0.04)'),
      },
      '.cm-selectionBackground, ::selection': { backgroundColor: `${sel(isLight ? 0.2 : 0.3)} !important` },
      '&.cm-focused .cm-selectionBackground, &.cm-focused ::selection': {
        backgroundColor: `${sel(isLight ? 0.28 : 0.38)} !important`,
      },
      '.cm-searchMatch': { backgroundColor: 'rgba(234, 179, 8, 0.3)', outline: '1px solid rgba(234, 179, 8, 0.5)' },
      '.cm-searchMatch.cm-searchMatch-selected': { backgroundColor: 'rgba(234, 179, 8, 0.5)' },
      '.cm-vim-panel': {
        padding: '4px 12px',
        fontFamily: font,
        fontSize: '12px',
        backgroundColor: ui.bgHeader,
        borderTop: `1px solid ${ui.border}`,
        color: ui.textMain,
        minHeight: '28px',
        display: 'flex',
        alignItems: 'center',
      },
      '.cm-vim-panel input': {
        border: 'none',
        outline: 'none',
        backgroundColor: 'transparent',
        color: ui.accent,
        fontSize: '12px',
        width: '100%',
      },
      '.cm-fat-cursor': { backgroundColor: cursor, opacity: '0.75', border: 'none' },
      '&:not(.cm-focused) .cm-fat-cursor': {
        backgroundColor: 'transparent',
        outline: `1px solid ${cursor}`,
        color: 'transparent',
        opacity: '1',
      },
    },
    { dark: !isLight },
  )
  const c = (...choices: (string | undefined)[]) => choices.find(Boolean)
  const style = HighlightStyle.define([
    { tag: [t.keyword, t.modifier], color: c(term.magenta, ui.accent), fontWeight: '600' },
    { tag: [t.name, t.deleted, t.character, t.macroName], color: c(term.foreground, ui.textMain) },
    { tag: [t.propertyName], color: c(term.cyan, term.brightCyan, ui.accentSecondary) },
    {
      tag: [t.function(t.variableName), t.function(t.propertyName), t.labelName],
      color: c(term.blue, term.brightBlue, ui.accentSecondary),
    },
    { tag: [t.color, t.constant(t.name), t.standard(t.name)], color: c(term.yellow, term.brightYellow) },
    { tag: [t.definition(t.name), t.separator], color: c(term.cyan, ui.accent) },
    {
      tag: [t.typeName, t.className, t.number, t.changed, t.annotation, t.self, t.namespace],
      color: c(term.yellow, term.brightYellow),
    },
    {
      tag: [t.operator, t.operatorKeyword, t.url, t.escape, t.regexp, t.link, t.special(t.string)],
      color: c(term.cyan, ui.accentSecondary),
    },
    {
      tag: [t.meta, t.comment, t.lineComment, t.blockComment, t.docComment],
      color: c(term.brightBlack, ui.textMuted),
      fontStyle: 'italic',
    },
    { tag: t.strong, fontWeight: 'bold' },
    { tag: t.emphasis, fontStyle: 'italic' },
    { tag: t.strikethrough, textDecoration: 'line-through' },
    { tag: t.link, color: ui.accent, textDecoration: 'underline' },
    { tag: t.heading, color: c(term.red, ui.accent), fontWeight: 'bold' },
    { tag: [t.atom, t.bool, t.special(t.variableName)], color: c(term.brightMagenta, term.magenta) },
    {
      tag: [t.processingInstruction, t.string, t.inserted, t.special(t.string)],
      color: c(term.green, term.brightGreen),
    },
    { tag: t.invalid, color: c(term.red, '#ff5555') },
  ])
  return [view, syntaxHighlighting(style)]
}

/** The catalogue entry for a file name (by extension or file-name pattern), or none. */
export const findLanguage = (fileName: string) => LanguageDescription.matchFilename(languages, fileName)

/** What the editor does for keys and for the vim add-on. */
export interface EditorHooks {
  vimOn: () => boolean
  leaveInsert: () => void
  save: () => void
  closeChecked: () => void
  onUpdate: (update: ViewUpdate) => void
}

const vimInsertOrOff = (view: EditorView, vimOn: boolean) => !vimOn || !!getCM(view)?.state.vim?.insertMode

export interface EditorSlots {
  vim: Compartment
  theme: Compartment
  language: Compartment
}

export const vimExtension = (on: boolean): Extension => (on ? vim({ status: true }) : [])

/** The state's extensions, in the order the editor relies on. */
export function editorExtensions(slots: EditorSlots, hooks: EditorHooks, look: EditorLook): Extension[] {
  const leave = () => {
    if (!hooks.vimOn()) return false
    hooks.leaveInsert()
    return true
  }
  const tabKeys: KeyBinding[] = [
    {
      key: 'Tab',
      run: (view) => {
        if (!vimInsertOrOff(view, hooks.vimOn())) return false
        return view.state.selection.ranges.some((r) => !r.empty) ? indentMore(view) : insertTab(view)
      },
    },
    { key: 'Shift-Tab', run: (view) => vimInsertOrOff(view, hooks.vimOn()) && indentLess(view) },
  ]
  return [
    slots.vim.of(vimExtension(hooks.vimOn())),
    basicSetup,
    slots.theme.of(editorTheme(look)),
    slots.language.of([]),
    Prec.highest(
      keymap.of([
        { key: 'Escape', run: leave },
        { key: 'Ctrl-[', run: leave },
      ]),
    ),
    Prec.high(keymap.of(tabKeys)),
    keymap.of([
      { key: 'Mod-s', run: () => (hooks.save(), true), preventDefault: true },
      { key: 'Mod-w', run: () => (hooks.closeChecked(), true), preventDefault: true },
    ]),
    EditorView.updateListener.of(hooks.onUpdate),
  ]
}

/** The vim add-on's mode as the status bar names it. */
export function vimModeLabel(view: EditorView): string {
  const state = getCM(view)?.state.vim
  if (state?.insertMode) return 'INSERT'
  if (state?.visualMode) return 'VISUAL'
  return 'NORMAL'
}
