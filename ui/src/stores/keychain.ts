// The saved connection profiles, as the backend keeps them. Secrets never travel with a profile:
// they live in the vault, and the credential store is only asked as a fallback.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import {
  keychainDeleteProfile,
  keychainGetSecret,
  keychainImportProfiles,
  keychainListProfiles,
  keychainRenameGroup,
  keychainRenameProfile,
  keychainSaveProfile,
} from '@/bridge/commands'

export type ProfileProtocol = 'sftp' | 'ftp' | 'ftps'
export type ProfileAuthType = 'Password' | 'KeyFile' | 'Agent'

export interface SavedConnectionProfile {
  id: string
  name: string
  group?: string | null
  protocol: ProfileProtocol | ''
  host: string
  port: number
  username: string
  auth_type: ProfileAuthType
  key_path?: string | null
  has_saved_secret: boolean
  default_remote_path?: string | null
  allow_invalid_certs: boolean
  created_at: number
}

export const useKeychainStore = defineStore('keychain', () => {
  const profiles = ref<SavedConnectionProfile[]>([])
  const isLoading = ref(false)

  async function loadProfiles() {
    isLoading.value = true
    try {
      profiles.value = (await keychainListProfiles()) as SavedConnectionProfile[]
    } catch (error) {
      console.error('Failed to load profiles:', error)
    } finally {
      isLoading.value = false
    }
  }

  async function saveProfile(profile: SavedConnectionProfile, secret: string | null = null) {
    const answer = await keychainSaveProfile({ profile, secret })
    await loadProfiles()
    return answer
  }

  async function deleteProfile(id: string) {
    await keychainDeleteProfile({ id })
    profiles.value = profiles.value.filter((p) => p.id !== id)
  }

  async function renameGroup(oldName: string, newName: string): Promise<number> {
    const changed = await keychainRenameGroup<number>({ oldName, newName })
    await loadProfiles()
    return changed
  }

  async function renameProfile(id: string, newName: string) {
    await keychainRenameProfile({ id, newName })
    await loadProfiles()
  }

  async function importProfiles(list: SavedConnectionProfile[], replace = false): Promise<number> {
    const count = await keychainImportProfiles<number>({ profiles: list, replaceExisting: replace })
    await loadProfiles()
    return count
  }

  async function getSecret(id: string): Promise<string | null> {
    try {
      return await keychainGetSecret<string | null>({ id })
    } catch (error) {
      console.error('Failed to retrieve secret from keychain:', error)
      return null
    }
  }

  return {
    profiles,
    isLoading,
    loadProfiles,
    saveProfile,
    deleteProfile,
    renameGroup,
    renameProfile,
    importProfiles,
    getSecret,
  }
})
