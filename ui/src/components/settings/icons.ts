// Outlines of the small 16 x 16 icons the settings tabs draw.
export const FOLDER_ICON = 'M1.5 4.5a1 1 0 0 1 1-1h3.2l1.5 1.5h6.3a1 1 0 0 1 1 1v6.5a1 1 0 0 1-1 1h-11a1 1 0 0 1-1-1z'
export const FILE_ICON = 'M4 1.5h5.5L13 5v9.5H4zM9.5 1.5V5H13'
export const WILDCARD_ICON = 'M8 2.5v11M3.2 5.2l9.6 5.6M3.2 10.8l9.6-5.6'
