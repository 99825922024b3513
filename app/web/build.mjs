// Bundles every page folder (app/web/<page>/ with index.html, main.js and style.css)
// for the Chromium inside Qt WebEngine 6.4, plus the bridge script that the native
// views inject, and writes a Qt resource file listing the outputs.
//
// Usage: node build.mjs <output folder>
// Output layout (resource prefix "/web"):
//   <out>/<page>/index.html, <out>/<page>/main.js, <out>/<page>/style.css
//   <out>/bridge.js
//   <out>/pages.qrc
// A file is rewritten only when its bytes change, so an unchanged page does not make
// the resource compiler and the linker run again.
import * as esbuild from 'esbuild';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
if (process.argv.length !== 3) {
  console.error('usage: node build.mjs <output folder>');
  process.exit(2);
}
const outDir = path.resolve(process.argv[2]);
const target = ['chrome102'];

function writeIfChanged(file, bytes) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  try {
    const old = fs.readFileSync(file);
    if (Buffer.compare(old, Buffer.from(bytes)) === 0) return;
  } catch {
    // missing: write it
  }
  const tmp = `${file}.tmp-${process.pid}`;
  fs.writeFileSync(tmp, bytes);
  fs.renameSync(tmp, file);
}

function pageFolders() {
  return fs
    .readdirSync(here, { withFileTypes: true })
    .filter((d) => d.isDirectory())
    .map((d) => d.name)
    .filter((name) => ['index.html', 'main.js', 'style.css'].every((f) => fs.existsSync(path.join(here, name, f))))
    .sort();
}

async function bundle(entry, loaderOptions) {
  const result = await esbuild.build({
    entryPoints: [entry],
    bundle: true,
    write: false,
    minify: true,
    legalComments: 'none',
    charset: 'utf8',
    target,
    logLevel: 'warning',
    ...loaderOptions,
  });
  return result.outputFiles[0].contents;
}

async function main() {
  const pages = pageFolders();
  const qrcFiles = [];
  for (const page of pages) {
    const src = path.join(here, page);
    const js = await bundle(path.join(src, 'main.js'), { format: 'iife', outfile: 'main.js' });
    const css = await bundle(path.join(src, 'style.css'), { outfile: 'style.css', loader: { '.css': 'css' } });
    writeIfChanged(path.join(outDir, page, 'main.js'), js);
    writeIfChanged(path.join(outDir, page, 'style.css'), css);
    writeIfChanged(path.join(outDir, page, 'index.html'), fs.readFileSync(path.join(src, 'index.html')));
    qrcFiles.push(`${page}/index.html`, `${page}/main.js`, `${page}/style.css`);
  }
  // Not bundled: the native view wraps it and calls kolvaInstallBridge itself.
  const bridge = (await esbuild.transform(fs.readFileSync(path.join(here, 'common', 'bridge.js'), 'utf8'), { target, charset: 'utf8' })).code;
  writeIfChanged(path.join(outDir, 'bridge.js'), bridge);
  qrcFiles.push('bridge.js');

  const qrc = [
    '<!DOCTYPE RCC>',
    '<RCC version="1.0">',
    '  <qresource prefix="/web">',
    ...qrcFiles.map((f) => `    <file>${f}</file>`),
    '  </qresource>',
    '</RCC>',
    '',
  ].join('\n');
  writeIfChanged(path.join(outDir, 'pages.qrc'), qrc);
  console.log(`build-pages: ${pages.length} page(s) in ${outDir}`);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
