// A tiny static file server on 127.0.0.1, for the console page and the test
// pages. GET and HEAD only; files are looked up in each root in turn; nothing
// outside the roots is ever served.
//
// As a program: node static_server.js PORT ROOT...   (serves until stopped)

import fs from "node:fs/promises";
import http from "node:http";
import https from "node:https";
import path from "node:path";
import { fileURLToPath } from "node:url";

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
};

async function findFile(roots, urlPath) {
  let relative;
  try {
    relative = decodeURIComponent(urlPath);
  } catch {
    return null;
  }
  if (relative.includes("\0")) return null;
  if (relative.endsWith("/")) relative += "index.html";
  for (const root of roots) {
    const file = path.resolve(root, "." + path.posix.normalize("/" + relative));
    if (file !== root && !file.startsWith(root + path.sep)) continue;
    try {
      const stat = await fs.stat(file);
      if (stat.isFile()) return file;
    } catch {
      // not in this root
    }
  }
  return null;
}

// Resolves to { url, close() } once listening on 127.0.0.1:port; serves
// https when `tls` holds a key and a certificate ({ key, cert }).
export async function startStaticServer(port, roots, tls = null) {
  const absoluteRoots = roots.map((root) => path.resolve(root));
  const handler = async (request, response) => {
    const send = (status, type, body) => {
      response.writeHead(status, { "Content-Type": type, "Cache-Control": "no-store" });
      response.end(request.method === "HEAD" ? undefined : body);
    };
    if (request.method !== "GET" && request.method !== "HEAD") {
      return send(405, "text/plain; charset=utf-8", "method not allowed\n");
    }
    const urlPath = new URL(request.url, "http://placeholder").pathname;
    const file = await findFile(absoluteRoots, urlPath);
    if (file === null) return send(404, "text/plain; charset=utf-8", "not found\n");
    const type = CONTENT_TYPES[path.extname(file)] ?? "application/octet-stream";
    send(200, type, await fs.readFile(file));
  };
  const server = tls ? https.createServer(tls, handler) : http.createServer(handler);
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  return {
    url: `${tls ? "https" : "http"}://localhost:${port}`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [port, ...roots] = process.argv.slice(2);
  if (!/^\d+$/.test(port ?? "") || roots.length === 0) {
    console.error("usage: node static_server.js PORT ROOT...");
    process.exit(2);
  }
  const server = await startStaticServer(Number(port), roots);
  console.error(`serving ${roots.join(", ")} on ${server.url} (127.0.0.1 only)`);
}
