// The saved connection profiles, as the backend keeps them. Secrets never travel with a profile:
// they live in the vault, and the credential store is only asked as a fallback.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { invoke } from '@/bridge'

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
      profiles.value = await invoke<SavedConnectionProfile[]>('keychain_list_profiles')
    } catch (error) {
      console.error('Failed to load profiles:', error)
    } finally {
      isLoading.value = false
    }
  }

  async function saveProfile(profile: SavedConnectionProfile, secret: string | null = null) {
    const answer = await invoke('keychain_save_profile', { profile, secret })
    await loadProfiles()
    return answer
  }

  async function deleteProfile(id: string) {
    await invoke('keychain_delete_profile', { id })
    profiles.value = profiles.value.filter((p) => p.id !== id)
  }

  async function renameGroup(oldName: string, newName: string): Promise<number> {
    const changed = await invoke<number>('keychain_rename_group', { oldName, newName })
    await loadProfiles()
    return changed
  }

  async function renameProfile(id: string, newName: string) {
    await invoke('keychain_rename_profile', { id, newName })
    await loadProfiles()
  }

  async function importProfiles(list: SavedConnectionProfile[], replace = false): Promise<number> {
    const count = await invoke<number>('keychain_import_profiles', { profiles: list, replaceExisting: replace })
    await loadProfiles()
    return count
  }

  async function getSecret(id: string): Promise<string | null> {
    try {
      return await invoke<string | null>('keychain_get_secret', { id })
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
