// The application's icon, drawn here as an SVG: a cart key with a play mark.
const SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">' +
  '<rect x="4" y="4" width="56" height="56" rx="14" fill="#14b8a6"/>' +
  '<rect x="10" y="10" width="44" height="44" rx="10" fill="#111113"/>' +
  '<path d="M26 20 L46 32 L26 44 Z" fill="#2dd4bf"/>' +
  '</svg>';

export const APP_ICON_DATA_URL = `data:image/svg+xml;base64,${btoa(SVG)}`;
