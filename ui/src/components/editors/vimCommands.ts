// The vim add-on keeps one table of ex commands for every editor: they act on the editor shown last.
import { Vim } from '@replit/codemirror-vim'

export interface VimCommandTarget {
  save: () => void
  saveAndClose: () => void
  closeChecked: () => void
  forceClose: () => void
}

let active: VimCommandTarget | null = null

export function activateVimCommands(target: VimCommandTarget): void {
  active = target
  Vim.defineEx('write', 'w', () => active?.save())
  Vim.defineEx('wq', 'wq', () => active?.saveAndClose())
  Vim.defineEx('x', 'x', () => active?.saveAndClose())
  // "q!" arrives as "quit" with the argument "!".
  Vim.defineEx('quit', 'q', (_cm: unknown, params: { argString?: string }) =>
    params.argString?.trim() === '!' ? active?.forceClose() : active?.closeChecked(),
  )
}
