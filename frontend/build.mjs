// Builds the app into build/: one hashed script and style sheet under build/assets/ and
// index.html pointing at them. Run with `npm run build`.
import { build } from "esbuild";
import { copyFile, mkdir, readFile, rm, writeFile } from "node:fs/promises";
import { basename } from "node:path";

const out = "build";
await rm(out, { recursive: true, force: true });
await mkdir(`${out}/assets`, { recursive: true });

const result = await build({
  entryPoints: ["src/main.tsx"],
  bundle: true,
  minify: true,
  format: "esm",
  target: ["es2020", "chrome90", "firefox90", "safari15"],
  jsx: "automatic",
  jsxImportSource: "preact",
  entryNames: "[name]-[hash]",
  outdir: `${out}/assets`,
  metafile: true,
  legalComments: "none",
  logLevel: "warning",
});

const files = Object.keys(result.metafile.outputs).map((file) => basename(file));
const script = files.find((f) => f.endsWith(".js"));
const style = files.find((f) => f.endsWith(".css"));
if (!script || !style) throw new Error(`build: expected a script and a style sheet, got ${files.join(", ")}`);

const page = (await readFile("src/index.html", "utf8")).replace("%SCRIPT%", script).replace("%STYLE%", style);
await writeFile(`${out}/index.html`, page);
await copyFile("src/favicon.svg", `${out}/favicon.svg`);
