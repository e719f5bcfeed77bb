// A stand-in for the service on 127.0.0.1:5001 that answers each POST
// /execute with a scripted reply, written in given pieces with a pause
// between them so that the page reads each piece by itself. For what the
// real service produces only by chance, or never: a reply cut inside a line
// or inside a UTF-8 sequence, one that ends early, breaks off, or is not
// what the service sends.
//
// Answers the preflight and carries the CORS headers for `origin` only.

import http from "node:http";

const PAUSE_MS = 50;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// `replies` maps a command line (the request's textoComando) to
// { pieces: [Buffer | string], status = 200, type = "application/x-ndjson",
//   end = "finish" | "break" (drop the connection mid-reply) | "hold" (leave
//   it open until the page closes it) }.
export async function startScriptedService(origin, replies) {
  const closedByPage = new Set();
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
    });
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
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(5001, "127.0.0.1", resolve);
  });
  return {
    // The commands whose connection the page closed before the reply ended.
    closedByPage: () => [...closedByPage],
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
