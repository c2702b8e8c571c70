// Builds the UI bundle into one folder: index.html (the page head with the global stylesheet
// and the clock font's placeholder), app.js, app.css and the font files.
import * as esbuild from 'esbuild';
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

const outdir = resolve(process.argv[2] ?? 'dist');
mkdirSync(join(outdir, 'fonts'), { recursive: true });

await esbuild.build({
  entryPoints: { app: 'src/main.tsx' },
  bundle: true,
  outdir,
  format: 'iife',
  target: 'es2020',
  minify: true,
  sourcemap: false,
  jsx: 'automatic',
  jsxImportSource: 'preact',
  loader: { '.woff2': 'file' },
  assetNames: 'fonts/[name]',
  legalComments: 'none',
  logLevel: 'warning',
});

// The clock face: the start-up code puts it into the page as a data URL.
copyFileSync('node_modules/dseg/fonts/DSEG7-Classic/DSEG7Classic-Regular.ttf', join(outdir, 'fonts', 'clock.ttf'));
// The page's icon (the program also answers /favicon.ico with it).
copyFileSync('favicon.svg', join(outdir, 'favicon.svg'));

const head = `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quibex</title>
<link rel="icon" type="image/svg+xml" href="/favicon.svg">
<link rel="stylesheet" href="/app.css">
<style>
@font-face { font-family: 'DigitalNumbers'; src: url('__QUIBEX_CLOCK_FONT_URL__') format('truetype'); font-weight: 400; font-style: normal; }
</style>
</head>
<body>
<div id="root"></div>
<script src="/app.js"></script>
</body>
</html>
`;
writeFileSync(join(outdir, 'index.html'), head);
