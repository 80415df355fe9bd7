import { PlaceholderPage } from './shared/PlaceholderPage';

export default function SystemLogs() {
  return <PlaceholderPage title="Logs do Sistema" />;
}
