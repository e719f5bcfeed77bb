// The Nimbrel console: posts docker command lines and registry logins to the
// local service and shows each reply as a card. No dependencies, no build.
//
// Every request is sent at once, even while others are pending: the service
// runs one docker child at a time and answers in arrival order, so the cards
// fill in one after another. All text from the service is put on the page as
// text, never as markup: docker output is whatever a container printed.
"use strict";

(() => {
  const SERVICE = "http://127.0.0.1:5001";
  const MAX_RESULTS = 50;

  const LABELS = {
    pending: "running",
    success: "success",
    warning: "warning",
    error: "error",
    success_without_output: "success, no output",
    refused: "refused",
    failure: "failure",
    unreachable: "unreachable",
  };
  const OUTCOME_TYPES = new Set(["success", "warning", "error", "success_without_output"]);

  const $ = (id) => document.getElementById(id);

  // POSTs a JSON body the way any front end should: JSON content type (which
  // makes the browser ask the service first, in a preflight) and credentials.
  async function post(path, body) {
    const response = await fetch(SERVICE + path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      credentials: "include",
      body: JSON.stringify(body),
    });
    let data = null;
    try {
      data = await response.json();
    } catch {
      // Not JSON: described below as an unexpected reply.
    }
    return { status: response.status, data };
  }

  // What a reply means for the user: the outcome record of a docker run, or a
  // refusal or failure in one of the service's three other shapes
  // ({"error"}, {"success": false, "type": "error", "message"}, {"detail"}).
  function interpret(status, data) {
    const isObject = data !== null && typeof data === "object" && !Array.isArray(data);
    if (status === 200 && isObject && OUTCOME_TYPES.has(data.type) && Number.isInteger(data.returncode)) {
      return {
        kind: data.type,
        ran: true,
        message: String(data.message ?? ""),
        stdout: String(data.stdout ?? ""),
        stderr: String(data.stderr ?? ""),
        returncode: data.returncode,
      };
    }
    let message = "Unexpected reply from the service.";
    if (isObject) {
      for (const member of ["error", "detail", "message"]) {
        if (typeof data[member] === "string") {
          message = data[member];
          break;
        }
      }
    }
    return { kind: status >= 400 && status < 500 ? "refused" : "failure", ran: false, message };
  }

  function newCard(requestText) {
    const card = $("result-template").content.firstElementChild.cloneNode(true);
    card.querySelector(".request").textContent = requestText;
    const results = $("results");
    results.prepend(card);
    while (results.children.length > MAX_RESULTS) results.lastElementChild.remove();
    $("no-results").hidden = true;
    return card;
  }

  function fill(card, status, outcome) {
    card.dataset.kind = outcome.kind;
    if (status !== undefined) card.dataset.status = String(status);
    if (outcome.ran) card.dataset.ran = "";
    card.querySelector(".kind").textContent = LABELS[outcome.kind] ?? outcome.kind;
    card.querySelector(".status").textContent = status === undefined ? "none" : String(status);
    card.querySelector(".message").textContent = outcome.message;
    if (outcome.ran) {
      card.querySelector(".returncode").textContent = String(outcome.returncode);
      card.querySelector(".stdout").textContent = outcome.stdout;
      card.querySelector(".stderr").textContent = outcome.stderr;
    }
  }

  async function send(requestText, path, body) {
    const card = newCard(requestText);
    let reply;
    try {
      reply = await post(path, body);
    } catch {
      // A browser tells a page nothing more than this, on purpose: the service
      // is down, or it refused this page's origin (no CORS headers, so the
      // reply cannot be read), or the browser blocked the request itself.
      fill(card, undefined, {
        kind: "unreachable",
        ran: false,
        message: `No readable reply from ${SERVICE}: the service is not running, or it was not ` +
          `started with --allow-origin ${location.origin}, or the browser blocked the request.`,
      });
      return card;
    }
    fill(card, reply.status, interpret(reply.status, reply.data));
    return card;
  }

  function runCommand(event) {
    event.preventDefault();
    const text = $("command").value;
    send(text, "/execute", { textoComando: text });
  }

  function logIn(event) {
    event.preventDefault();
    const username = $("username").value;
    const password = $("password").value;
    const registry = $("registry").value.trim();
    const body = { username, password };
    if (registry !== "") body.registry = registry;
    // The password goes into the request body only: not on the card, and not
    // left in the field once sent.
    $("password").value = "";
    send(`docker login -u ${username}${registry ? " " + registry : ""}`, "/docker-login", body);
  }

  $("page-origin").textContent = location.origin;
  $("allow-origin-hint").textContent = `nimbrel --allow-origin ${location.origin}`;
  $("service-url").textContent = SERVICE;
  $("command-form").addEventListener("submit", runCommand);
  $("login-form").addEventListener("submit", logIn);
})();
