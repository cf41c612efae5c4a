import { describe, expect, it } from 'vitest'
import { iconLoaded } from '@iconify/vue'
import { DISTRO_ICON_NAMES, distroIconName, fileIconName, iconNamesInTables } from './iconNames'
import { OWN_ICON_NAMES } from './ownIcons'
import { hasIcon, registerIcons } from './registerIcons'

describe('icon collection', () => {
  registerIcons()

  it('holds every name the icon tables and the distribution rule can give, and all of our own', () => {
    const names = [...iconNamesInTables(), ...DISTRO_ICON_NAMES, ...OWN_ICON_NAMES]
    expect(names.filter((n) => !iconLoaded(`catppuccin:${n}`))).toEqual([])
    expect(OWN_ICON_NAMES).toHaveLength(49)
  })

  it('knows no made-up name, with or without the prefix', () => {
    expect([hasIcon('folder-src'), hasIcon('catppuccin:folder-src'), hasIcon('no-such-icon')]).toEqual([
      true,
      true,
      false,
    ])
  })
})

describe('fileIconName', () => {
  it.each([
    ['Src', true, true, 'catppuccin:folder-src-open'],
    ['node_modules', true, false, 'catppuccin:folder-node'],
    ['.github', true, false, 'catppuccin:folder-github'],
    ['photos', true, false, 'catppuccin:folder'],
    ['photos', true, true, 'catppuccin:folder-open'],
    ['Dockerfile', false, false, 'catppuccin:docker'],
    [' README.md ', false, false, 'catppuccin:markdown'],
    ['Cargo.lock', false, false, 'catppuccin:cargo-lock'],
    ['types.d.ts', false, false, 'catppuccin:typescript-def'],
    ['archive.tar.xz', false, false, 'catppuccin:zip'],
    ['backup.tar.gz', false, false, 'catppuccin:zip'],
    ['main.TSX', false, false, 'catppuccin:typescript-react'],
    ['.bashrc', false, false, 'catppuccin:file'],
    ['.sh', false, false, 'catppuccin:bash'],
    ['notes.', false, false, 'catppuccin:file'],
    ['data.unknownext', false, false, 'catppuccin:file'],
    // A folder named like a file still gets a folder icon.
    ['package.json', true, false, 'catppuccin:folder'],
  ])('%s (folder %s, open %s) gives %s', (name, isDir, isOpen, icon) => {
    expect(fileIconName(name, isDir, isOpen)).toBe(icon)
  })
})

describe('distroIconName', () => {
  it.each([
    [null, 'linux'],
    ['', 'linux'],
    ['Ubuntu-22.04', 'ubuntu'],
    ['Arch', 'arch'],
    ['openSUSE-Tumbleweed', 'opensuse'],
    ['SLES-15', 'linux'],
    ['Pengwin', 'linux'],
    ['wsl.localhost', 'wsl'],
    ['NixOS', 'nixos'],
    ['RHEL9', 'redhat'],
    ['Linux-Mint', 'mint'],
    ['Pop!_OS', 'popos'],
    ['kali-linux', 'kali'],
    ['Debian', 'debian'],
    ['AlmaLinux-9', 'alma'],
  ])('%s gives %s', (name, icon) => {
    expect(distroIconName(name)).toBe(icon)
  })
})
