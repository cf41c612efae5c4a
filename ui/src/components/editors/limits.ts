// The backend's limit on text it reads from a server, applied by the interface to local files too:
// those are read whole, and a huge one would hold the page and the backend.
export const LOCAL_TEXT_LIMIT = 10 * 1024 * 1024
export const LOCAL_TEXT_LIMIT_TEXT = 'File exceeds 10 MB text editor limit'
