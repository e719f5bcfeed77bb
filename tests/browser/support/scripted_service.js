// A stand-in for the service on 127.0.0.1:5001 that answers each POST
// /execute with a scripted reply, written in given pieces with a pause
// between them so that the page reads each piece by itself. For what the
// real service produces only by chance, or never: a reply cut inside a line
// or inside a UTF-8 sequence, one that ends early, breaks off, or is not
// what the service sends.
//
// Answers the preflight and carries the CORS headers for `origin` only.

import http from "node:http";
import { WebSocketServer } from "ws";

const PAUSE_MS = 50;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// `replies` maps a command line (the request's textoComando) to
// { pieces: [Buffer | string], status = 200, type = "application/x-ndjson",
//   end = "finish" | "break" (drop the connection mid-reply) | "hold" (leave
//   it open until the page closes it),
//   after: a command line whose reply must have ended (or been closed) before
//   this one's begins, as the service's one-at-a-time queue does }.
//
// `terminal`, when given, answers WebSocket upgrades of GET /terminal:
// { refuseUpgrade: status } answers the handshake with that status, otherwise
// `session(socket, first)` is called with the ws socket and the page's first
// message (parsed). Every message the page sends is kept in `terminalLog()`.
export async function startScriptedService(origin, replies, { terminal = null } = {}) {
  const closedByPage = new Set();
  const ended = new Map();  // command line -> resolve() of its end
  const endOf = (command) => {
    if (!ended.has(command)) {
      let resolve;
      const promise = new Promise((r) => (resolve = r));
      ended.set(command, { promise, resolve });
    }
    return ended.get(command);
  };
  const terminalLog = [];
  const server = http.createServer(async (request, response) => {
    const cors = { "Access-Control-Allow-Origin": origin, "Access-Control-Allow-Credentials": "true", Vary: "Origin" };
    if (request.method === "OPTIONS") {
      response.writeHead(204, {
        ...cors,
        "Access-Control-Allow-Methods": "POST",
        "Access-Control-Allow-Headers": "Content-Type",
      });
      response.end();
      return;
    }
    if (request.method === "GET" || request.method === "HEAD") {
      // What the page's health check asks for.
      response.writeHead(200, { ...cors, "Content-Type": "application/json" });
      response.end(request.method === "HEAD" ? undefined : "{}");
      return;
    }
    let body = "";
    for await (const chunk of request) body += chunk;
    const command = JSON.parse(body).textoComando;
    const reply = replies[command];
    if (!reply) {
      response.writeHead(404, cors);
      response.end();
      return;
    }
    let breaking = false;
    response.on("close", () => {
      if (!response.writableFinished && !breaking) closedByPage.add(command);
      endOf(command).resolve();
    });
    if (reply.after !== undefined) await endOf(reply.after).promise;
    if (response.destroyed) return;
    response.writeHead(reply.status ?? 200, { ...cors, "Content-Type": reply.type ?? "application/x-ndjson" });
    for (const piece of reply.pieces) {
      if (response.destroyed) return;
      response.write(piece);
      await sleep(PAUSE_MS);
    }
    if (reply.end === "break") {
      breaking = true;
      response.destroy();
    } else if (reply.end !== "hold") {
      response.end();
    }
  });
  const sockets = new WebSocketServer({ noServer: true });
  server.on("upgrade", (request, socket, head) => {
    if (!terminal || new URL(request.url, "http://x").pathname !== "/terminal") {
      socket.end("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    if (terminal.refuseUpgrade) {
      const body = JSON.stringify({ detail: "origin not allowed" });
      socket.end(`HTTP/1.1 ${terminal.refuseUpgrade} Refused\r\nContent-Type: application/json\r\n` +
        `Content-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`);
      return;
    }
    sockets.handleUpgrade(request, socket, head, (ws) => {
      let first = true;
      ws.on("message", (data, isBinary) => {
        const entry = isBinary ? { binary: Buffer.from(data).toString("utf8") } : { text: JSON.parse(data.toString("utf8")) };
        terminalLog.push(entry);
        if (first && !isBinary) {
          first = false;
          terminal.session(ws, entry.text);
        }
      });
      ws.on("close", (code) => terminalLog.push({ closed: code }));
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(5001, "127.0.0.1", resolve);
  });
  return {
    // The commands whose connection the page closed before the reply ended.
    closedByPage: () => [...closedByPage],
    terminalLog: () => [...terminalLog],
    close: () =>
      new Promise((resolve) => {
        for (const client of sockets.clients) client.terminate();
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

// A terminal stand-in for `startScriptedService(..., { terminal })`: a prompt
// naming the command's last but one word, what is typed echoed back (Enter
// as a line end), and Ctrl-D ends it with a success outcome record.
export const echoShell = {
  session(ws, first) {
    ws.send(Buffer.from(`${first.textoComando.split(" ").at(-2)} $ `));
    ws.on("message", (data, isBinary) => {
      if (!isBinary) return;
      const text = Buffer.from(data).toString("utf8");
      ws.send(Buffer.from(text.replace("\r", "\r\n")));
      if (text === "\x04") {
        ws.send(JSON.stringify({ success: true, type: "success", message: "Comando ejecutado correctamente.", returncode: 0 }));
        ws.close(1000);
      }
    });
  },
};
